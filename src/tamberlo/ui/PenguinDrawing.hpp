#pragma once
// The penguin as a display list: pure functions from what the penguin shows (costume, mood,
// level peak, hover, blink, time) to the shapes that draw it in its 136 × 156 point box.
//
// Coordinates are offsets from the centre of the box, x right and y down. Layers, back to front:
// the glow, the sound waves (headphones while listening), the figure (feet, flippers, body,
// sheen, chest, face, eyes, cheeks, beak, headgear), moved up with the level while listening and
// scaled on hover, and the badge at (46, −58). Pure and thread-safe; painting the result needs
// the main thread (fonts).

#include <QColor>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "tamberlo/core/HUDModel.hpp"
#include "tamberlo/ui/DisplayList.hpp"

namespace tamberlo {

class PenguinDrawing {
public:
    static constexpr double width = 136;
    static constexpr double height = 156;

    // The costumes, in their fixed order.
    enum class Variant { visor, headphones, robot };
    static constexpr std::array<Variant, 3> allVariants = {Variant::visor, Variant::headphones, Variant::robot};

    // What the penguin shows, from the pill's phase.
    enum class Mood { idle, listening, writing, done, problem };

    // Everything a frame of the drawing depends on.
    struct Pose {
        Variant variant = Variant::headphones;
        bool iconStyle = false;
        Mood mood = Mood::idle;
        // The recent level peak L, 0 when there are no levels (every rule's fallback equals L = 0).
        // `peak` drives the glow and the sound waves; `figurePeak` is the same value as the figure
        // shows it, eased towards `peak` when it changes.
        double peak = 0;
        double figurePeak = 0;
        // 1 at rest, 1.05 while hovered; springs between the two.
        double hoverScale = 1;
        // Height factor of the penguin's eyes: 1 open, 0.12 shut for a blink.
        double eyeOpening = 1;
        // Seconds since 1 January 2001 00:00:00 UTC: the clock of the waves, the pulse and the
        // typing dots.
        double time = 0;
    };

    // Fixed colours of the drawing.
    static QColor yellow();                 // (1, 0.75, 0.42): the problem badge
    static std::array<QColor, 2> feather();  // body and flippers
    static std::array<QColor, 2> chrome();   // the robot's body and flippers
    static std::array<QColor, 2> beakColor();  // beak and feet
    static QColor ink();                    // pupils, closed eyes, brow

    static Mood mood(const HUDModel::Phase& phase);
    // The largest of the last four levels; nullopt without levels.
    static std::optional<double> recentPeak(const std::vector<float>& levels);
    static QColor accent(Mood mood, bool iconStyle);
    // Seconds since 1 January 2001 UTC for a wall-clock time.
    static double referenceSeconds(std::chrono::system_clock::time_point time);

    // The pose of a still picture of `model` at `time` (no animation under way).
    static Pose still(const HUDModel& model, Variant variant, bool iconStyle, double time);

    // The whole view.
    static DisplayList view(const Pose& pose);

    // Layers and parts, each placed in the view box (they carry no figure move or scale).
    static DisplayList glow(const Pose& pose);
    static DisplayList soundWaves(const Pose& pose);
    static DisplayList figure(const Pose& pose);
    static DisplayList badge(const Pose& pose);
    static DisplayList equalizer(const Pose& pose, QPointF centre);
    static DisplayList headgear(const Pose& pose);
    // Bar heights of the equalizer, left to right.
    static std::array<double, 6> equalizerHeights(const Pose& pose);
    // Index of the last lit typing dot plus one (0 to 3) at `time`.
    static int typingDots(double time);
    // The glow's scale and opacity.
    static std::pair<double, double> glowScaleAndOpacity(const Pose& pose);
    // The figure's move and hover scale, applied to every shape of `figure`.
    static QTransform figureTransform(const Pose& pose);
};

}  // namespace tamberlo
