#pragma once
// The rendering developer options: "--ui-shots" (screenshots into a folder), "--icon" (the
// 1024-pixel application icon), "--penguin-preview" (every costume, at rest and listening) and
// "--figure-preview" (the floating penguin in five pill phases). Each draws offscreen and writes
// PNG files, and tells in one Swedish line when it could not: a missing folder, a file that
// cannot be written (the other shots of "--ui-shots" are still tried). Folders are never
// created.
//
// run() makes its own application object on Qt's offscreen platform; the image functions need
// an application object already (tests make one). Main thread only.

#include <QImage>
#include <QSizeF>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamberlo {

class RenderModes {
public:
    static constexpr double shotScale = 3;  // pixels per point for everything but the icon
    static constexpr double iconSize = 1024;

    // Runs the mode of `option` ("--ui-shots", "--icon", "--penguin-preview" or
    // "--figure-preview") on `argument`; returns the process's exit status: 0 when every file
    // was written, else 1 after the line "FEL: <problem>" on standard error.
    static int run(int argc, char** argv, const std::string& option, const std::string& argument);

    // Each mode returns nullopt when it wrote its files, else what went wrong.
    static std::optional<std::string> uiShots(const std::string& folder);
    static std::optional<std::string> icon(const std::string& path);
    static std::optional<std::string> penguinPreview(const std::string& path);
    static std::optional<std::string> figurePreview(const std::string& path);

    // Why `path` could not be written: its folder is missing or a file, the path is a folder,
    // or the file itself could not be written.
    static std::string writeProblem(const std::string& path);

    // What is wrong with `folder` as a folder to write into: missing, or a file; nullopt when
    // it is a folder.
    static std::optional<std::string> folderProblem(const std::string& folder);

    // The levels of the listening screenshots: |sin(0.7 i)| · 0.6 + 0.25 for i = 0 … 31.
    static std::vector<float> levelPattern();

    static QImage iconImage();
    static QImage penguinPreviewImage();
    static QImage figurePreviewImage();

    // A transparent image of `points` × `scale` pixels with `draw` painting in points.
    static QImage render(QSizeF points, double scale, const std::function<void(class QPainter&)>& draw);

    // A widget drawn at `scale` pixels per point, transparent where it paints nothing.
    static QImage renderWidget(class QWidget& widget, double scale);

    // Writes `image` as PNG to `path`, replacing a file there; false (silently) on a failure or
    // a null image.
    static bool writePng(const QImage& image, const std::string& path);
};

}  // namespace tamberlo
