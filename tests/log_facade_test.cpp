/*
 * Checks the logging facade. A record reaches only the sinks registered when it is logged, and the
 * test sink formats it as "target|level|message". The standard-error sink installs only once and
 * passes only warnings and errors. short_id truncates long identifiers.
 */
#include "log_facade.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/record_sink.h"

namespace mossgrove {
namespace {

TEST(LogFacade, RecordsReachOnlyAddedSinksWithTheirTarget) {
  // A logger obtained before any sink exists still reaches sinks added later. The record logged
  // before add_sink and the one after remove_sink are absent.
  auto& early = logging::logger("mossgrove_lib::early");
  auto sink = std::make_shared<testing::RecordSink>();
  early.info("before the sink");
  logging::add_sink(sink);
  early.warn("to {}", "early");
  logging::logger("mossgrove_lib::late").debug("late");
  logging::remove_sink(sink);
  early.error("after removal");
  auto lines = sink->records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "mossgrove_lib::early|warning|to early");
  EXPECT_EQ(lines[1], "mossgrove_lib::late|debug|late");
}

TEST(LogFacade, TheStandardErrorSinkTakesWarningsAndErrorsOnce) {
  auto& log = logging::logger("mossgrove_lib::sink_test");
  char path[] = "/tmp/mossgrove-stderr-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // stderr is flushed before fd 2 is pointed at the temporary file and again before it is
  // restored, so buffered output lands on the right side of the switch.
  std::fflush(stderr);
  int saved = dup(2);
  dup2(file, 2);
  logging::install_stderr_sink();
  // Installed twice, yet each passing record must appear only once.
  logging::install_stderr_sink();
  log.debug("a debug record");
  log.info("an info record");
  log.warn("a warn record {}", 1);
  log.error("an error record");
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  std::stringstream written(testing::read_all(path));
  unlink(path);

  std::vector<std::string> lines;
  for (std::string line; std::getline(written, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << written.str();
  EXPECT_NE(lines[0].find("warning mossgrove_lib::sink_test] a warn record 1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("error mossgrove_lib::sink_test] an error record"), std::string::npos) << lines[1];
}

TEST(LogFacade, ShortIdKeepsSixteenCharacters) {
  // 64 'a's plus "b" are cut to 16 characters, while an identifier shorter than that is returned
  // unchanged.
  EXPECT_EQ(logging::short_id(std::string(64, 'a') + "b").size(), 16u);
  EXPECT_EQ(logging::short_id("abc"), "abc");
}

}  // namespace
}  // namespace mossgrove
