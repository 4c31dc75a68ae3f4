#pragma once

namespace tolvera {

// What the desktop offers that the window adapts to.
struct PlatformCapabilities {
    // Cropping the input by dragging a rectangle. Always offered here; the window still keeps
    // its simpler input view for a system without it, and tests switch this off to reach it.
    static bool cropOffered();
    static void setCropOffered(bool offered);
};

} // namespace tolvera
