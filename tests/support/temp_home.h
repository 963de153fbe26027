// A fresh temporary HOME for one test; restores the old HOME afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

namespace mossgrove::testing {

// Changes the process-wide HOME for its lifetime, so anything that reads HOME meanwhile sees the
// new directory.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mossgrove-home-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700; if that
    // fails, the whole test run aborts.
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
    // Remembers whether HOME was set at all, so the destructor can unset it rather than set it to
    // an empty value.
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) setenv("HOME", old_->c_str(), 1); else unsetenv("HOME");
    std::error_code ec;
    // Gives the owner full access to the top directory before removal, so remove_all can enter it
    // even if a test took those permissions away; errors are ignored through ec.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Only builds the path; the directory itself is not created here.
  std::filesystem::path state_dir() const { return path_ / ".mossgrove"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

}  // namespace mossgrove::testing
