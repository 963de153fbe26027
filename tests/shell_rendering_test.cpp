// The choice between WebKit's GPU and CPU painting: the decision on its own,
// and what the web process of a real window is given under Xvfb.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "shell/rendering.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"

namespace mossgrove::testing {
namespace {

using shell::gpu_device_present;
using shell::is_software_renderer;
using shell::should_switch_to_cpu_rendering;

TEST(ShellRendering, TellsSoftwareRasterisersFromHardwareDrivers) {
  struct Case {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa OffScreen swrast", true},
      {"Google SwiftShader", true},
      {"D3D12 (Microsoft Basic Render Driver)", true},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (NVIDIA GeForce GTX 1080)", false},
      {"D3D12 (NVIDIA GeForce RTX 4070)", false},
      {"", false},
  };
  // "D3D12" alone decides nothing: it is software only over Microsoft's basic driver, and virgl
  // over a real GPU counts as hardware; an empty name is not software.
  for (const auto& c : cases) EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
}

// A null user_value means the variable is unset; any set value, even "" or "0", wins and stops the
// probe from running.
TEST(ShellRendering, SwitchesOnlyForSoftwareOpenGlAndNeverOverTheUsersOwnSetting) {
  struct Case {
    const char* name;
    const char* user_value;
    bool gpu_device;
    std::optional<std::string> renderer;
    bool switch_expected;
    bool probe_expected;
  } cases[] = {
      {"no GPU device: software for sure, no probe", nullptr, false, "AMD Radeon (radeonsi)", true, false},
      {"GPU device on a software renderer", nullptr, true, "llvmpipe (LLVM 15.0.6, 256 bits)", true, true},
      {"GPU device with a hardware driver", nullptr, true, "Mesa Intel(R) Arc(tm) Graphics (MTL)", false, true},
      {"GPU device but no OpenGL at all", nullptr, true, std::nullopt, false, true},
      {"user asked for the GPU path", "0", false, "llvmpipe", false, false},
      {"user asked for CPU painting", "1", true, "llvmpipe", false, false},
      {"user set it empty", "", true, "llvmpipe", false, false},
  };
  for (const auto& c : cases) {
    int probes = 0;
    // The probe is counted, so each case can show whether OpenGL was queried and that it was
    // queried at most once.
    bool switched = should_switch_to_cpu_rendering(c.user_value, c.gpu_device, [&] {
      ++probes;
      return c.renderer;
    });
    EXPECT_EQ(switched, c.switch_expected) << c.name;
    EXPECT_EQ(probes, c.probe_expected ? 1 : 0) << c.name;
  }
}

// Each call to dev builds a fresh fake device tree (dev1, dev2, ...) of one-byte files; the
// directory is created even for an empty list. A card node, nvidiactl or nvidia-modeset alone is
// not a GPU; a render node, nvidia0 or dxg is one.
TEST(ShellRendering, FindsRenderNodesNvidiaAndWslDevicesOnly) {
  TempHome home;
  int made = 0;
  auto dev = [&](std::initializer_list<const char*> files) {
    auto root = home.path() / ("dev" + std::to_string(++made));
    for (const char* f : files) {
      std::filesystem::create_directories((root / f).parent_path());
      std::ofstream(root / f).put('\0');
    }
    std::filesystem::create_directories(root);
    return root;
  };
  EXPECT_FALSE(gpu_device_present(dev({})));
  EXPECT_FALSE(gpu_device_present(dev({"dri/card0", "nvidiactl", "nvidia-modeset", "null"})));
  EXPECT_TRUE(gpu_device_present(dev({"dri/card0", "dri/renderD128"})));
  EXPECT_TRUE(gpu_device_present(dev({"nvidia0", "nvidiactl"})));
  EXPECT_TRUE(gpu_device_present(dev({"dxg"})));
  EXPECT_FALSE(gpu_device_present(home.path() / "missing"));
}

// The environment of the window's web process, read from /proc.
std::map<std::string, std::string> web_process_environment(pid_t program) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename().string();
    // Only numeric entries in /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    // The process name sits in parentheses and may itself hold ')' or spaces, so the last ')'
    // marks where the numeric fields begin. The kernel cuts names to 15 characters, hence
    // "WebKitWebProces".
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
    // Field 4 is the parent; the web process is the program's own child.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // Only a direct child of the program counts, and the first one found is returned.
    if (parent != program) continue;
    std::ifstream environ_file(entry.path() / "environ");
    std::map<std::string, std::string> env;
    std::string item;
    // environ holds NUL-separated KEY=VALUE entries; an entry without '=' is skipped, and a
    // repeated key keeps its last value.
    while (std::getline(environ_file, item, '\0')) {
      auto eq = item.find('=');
      if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return env;
  }
  return {};
}

TEST(ShellRendering, TheWindowsWebProcessPaintsOnTheCpuWithoutAGpuUnlessTheUserSaidOtherwise) {
  // With a GPU device, the outcome depends on the probe's renderer, so it cannot be fixed here.
  if (gpu_device_present("/dev")) GTEST_SKIP() << "this machine has a GPU device; the probe decides";
  struct Case {
    std::optional<std::string> user_value;
    std::string expected;
  } cases[] = {{std::nullopt, "1"}, {"0", "0"}};
  for (const auto& c : cases) {
    TempHome home;
    DesktopSession::Options o;
    o.program = std::filesystem::path(MOSSGROVE_BUILD_DIR) / "tests" / "shell_fixture";
    o.home = home.path();
    if (c.user_value) o.env[shell::kCpuRenderingVariable] = *c.user_value;
    DesktopSession s(o);
    // The web process exists once the page has loaded.
    ASSERT_TRUE(s.wait_for("document.readyState === 'complete'"));
    auto env = web_process_environment(s.program().pid());
    ASSERT_FALSE(env.empty()) << "no web process below the program";
    // A missing variable reads as an empty string through operator[], which fails the comparison.
    EXPECT_EQ(env[shell::kCpuRenderingVariable], c.expected) << c.user_value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace mossgrove::testing
