#include "log_facade.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace mossgrove {
namespace {

TEST(LogFacade, RecordsReachOnlyAddedSinksWithTheirTarget) {
  auto& early = logging::logger("mossgrove_lib::early");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  sink->set_pattern("%n|%l|%v");
  early.info("before the sink");
  logging::add_sink(sink);
  early.warn("to {}", "early");
  logging::logger("mossgrove_lib::late").debug("late");
  logging::remove_sink(sink);
  early.error("after removal");
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "mossgrove_lib::early|warning|to early\n");
  EXPECT_EQ(lines[1], "mossgrove_lib::late|debug|late\n");
}

TEST(LogFacade, ShortIdKeepsSixteenCharacters) {
  EXPECT_EQ(logging::short_id(std::string(64, 'a') + "b").size(), 16u);
  EXPECT_EQ(logging::short_id("abc"), "abc");
}

}  // namespace
}  // namespace mossgrove
