#pragma once

namespace tolvera {

// Sizes shared by the window's columns, in device-independent pixels (the platform's points).
namespace viewMetrics {
inline constexpr int sidebarWidth = 200;
} // namespace viewMetrics

} // namespace tolvera
