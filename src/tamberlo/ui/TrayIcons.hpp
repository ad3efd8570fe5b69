#pragma once
// The tray icons, drawn by the program so they look the same on every desktop: a waveform
// while idle, and the waveform cut out of a filled coral disc while recording.
// Main thread only (they are QIcons over QPixmaps).

#include <QIcon>
#include <QImage>

namespace tamberlo {

class TrayIcons {
public:
    // The sizes drawn into each icon, in pixels.
    static constexpr int sizes[] = {16, 22, 24, 32, 48, 64};

    static QIcon idle();
    static QIcon recording();

    // One image of `side` × `side` pixels, transparent around the drawing.
    static QImage draw(bool recording, int side);
};

}  // namespace tamberlo
