// Chooses how the web view paints: on the GPU, or on the CPU when the only
// OpenGL on offer is a software rasteriser.
#include "shell/rendering.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <EGL/egl.h>
#include <EGL/eglext.h>

namespace mossgrove::shell {

namespace {

bool contains_no_case(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != text.end();
}

}  // namespace

bool gpu_device_present(const std::filesystem::path& dev) {
  std::error_code ec;
  if (std::filesystem::exists(dev / "dxg", ec)) return true;
  for (const auto& dir : {dev / "dri", dev}) {
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      bool render_node = name.rfind("renderD", 0) == 0;
      bool nvidia = name.size() > 6 && name.rfind("nvidia", 0) == 0 && std::isdigit(static_cast<unsigned char>(name[6]));
      if (render_node || nvidia) return true;
    }
  }
  return false;
}

namespace {

// The renderer Mesa (or the vendor's EGL) would give a headless OpenGL ES
// context, which is what WebKit's web process paints with.
std::optional<std::string> probe_gl_renderer() {
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  EGLDisplay display = EGL_NO_DISPLAY;
  if (get_platform_display) display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return std::nullopt;

  std::optional<std::string> renderer;
  EGLConfig config = nullptr;
  EGLint count = 0;
  const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, 0, EGL_NONE};
  const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  using GetString = const unsigned char* (*)(unsigned int);
  auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
  if (get_string && eglBindAPI(EGL_OPENGL_ES_API) &&
      eglChooseConfig(display, config_attributes, &config, 1, &count) && count == 1) {
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    if (context != EGL_NO_CONTEXT) {
      if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        constexpr unsigned int kRenderer = 0x1F01;  // GL_RENDERER
        if (const unsigned char* name = get_string(kRenderer)) renderer = reinterpret_cast<const char*>(name);
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      eglDestroyContext(display, context);
    }
  }
  eglTerminate(display);
  eglReleaseThread();
  return renderer;
}

}  // namespace

bool is_software_renderer(std::string_view renderer) {
  // Hardware drivers name LLVM too ("AMD Radeon ... (radeonsi, LLVM 15.0.6)"),
  // so only the rasterisers' own names count.
  static constexpr std::array<std::string_view, 6> kSoftware{
      "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "basic render driver"};
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view word) { return contains_no_case(renderer, word); });
}

bool should_switch_to_cpu_rendering(const char* user_value, bool gpu_device_present,
                         const std::function<std::optional<std::string>()>& probe) {
  if (user_value) return false;
  if (!gpu_device_present) return true;
  // No OpenGL at all: WebKit finds that out itself and paints on the CPU.
  auto renderer = probe();
  return renderer && is_software_renderer(*renderer);
}

bool choose_rendering_path() {
  // WebKit's GPU painting on a software rasteriser costs two to three times
  // the CPU of its own CPU painting and some 70 MiB more, for the same
  // pixels; with a real GPU the accelerated path stays. The web processes
  // inherit the environment, so this must run before WebKit starts them.
  if (should_switch_to_cpu_rendering(std::getenv(kCpuRenderingVariable), gpu_device_present("/dev"),
                                      probe_gl_renderer)) {
    setenv(kCpuRenderingVariable, "1", 0);
    return true;
  }
  return false;
}

}  // namespace mossgrove::shell
