/*
 * Keeps the given streams; asking for an own console changes nothing.
 */
#include "core/console/console.hpp"

namespace pellorand::console {

Output Connect(bool) { return Output::Given; }

}  // namespace pellorand::console
