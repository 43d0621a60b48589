#pragma once
// The application icon (resources/icon/pellorand.png, 1024 by 1024), compiled into the program.
#include "core/embed/embed.hpp"

namespace pellorand::embed {

const FS& Icon();

}  // namespace pellorand::embed

namespace pellorand::shell {

inline constexpr std::string_view kIconPath = "pellorand.png";

}  // namespace pellorand::shell
