#pragma once

#include <QColor>

namespace tamberlo {

// The program's fixed palette, shared by the pill, the penguin and the setup window.
namespace Brand {

// First stop of the dark gradients; also the headphones.
const QColor& graphite();
// Second stop of the dark gradients; button text.
const QColor& night();
// Recording, buttons, problems, progress tint, error text.
const QColor& coral();
// Done icon and completed step badges.
const QColor& sky();
// Secondary text: white at 78 % opacity.
const QColor& soft();

}  // namespace Brand
}  // namespace tamberlo
