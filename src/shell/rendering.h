// How the web view paints: on the GPU, or on the CPU when the only OpenGL on
// offer is a software rasteriser.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mossgrove::shell {

// The variable WebKitGTK's web process reads to paint with Skia on the CPU
// (any value but "0" turns it on). WebKitGTK 2.50 has no API for it.
inline constexpr const char* kCpuRenderingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether an OpenGL renderer string names a software rasteriser (llvmpipe,
// softpipe, swrast, SwiftShader, WARP).
bool is_software_renderer(std::string_view renderer);

// Whether `dev` (normally /dev) holds a device through which a driver can
// reach a real GPU: a DRM render node, an NVIDIA node or WSL's GPU.
bool gpu_device_present(const std::filesystem::path& dev);

// Whether the program turns CPU rendering on: a value the user gave the
// variable stands, whatever it is; without a GPU device the renderer can only
// be software; otherwise `probe` names the renderer (nothing without OpenGL).
bool should_switch_to_cpu_rendering(const char* user_value, bool gpu_device_present,
                         const std::function<std::optional<std::string>()>& probe);

// Makes the decision for this system and sets the variable for the web
// processes this program starts; true when they paint on the CPU for want of
// a GPU. Call before WebKit starts any of them.
bool choose_rendering_path();

}  // namespace mossgrove::shell
