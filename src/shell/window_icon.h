// The default window icon, drawn from the product mark when the program is built.
#pragma once

#include <cstdint>
#include <span>

namespace shell {

extern const std::span<const std::uint8_t, 32 * 32 * 4> kDefaultWindowIcon;

}  // namespace shell
