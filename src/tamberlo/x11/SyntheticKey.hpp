#pragma once
// A key event that this program sends itself (the synthetic Ctrl+V of the paste): the key
// listener is told of them beforehand, so that they never count as the user's keys.

namespace tamberlo {

struct SyntheticKey {
    unsigned keycode = 0;
    bool press = false;
    bool operator==(const SyntheticKey&) const = default;
};

}  // namespace tamberlo
