#include <sys/resource.h>
#include <unistd.h>

#include "core/logging/background.hpp"

namespace pellorand::logging {

void RunInBackground() {
  // The lowest nice value still gives a writer its share on a busy machine, so its queue never
  // overflows; Linux applies it to the one thread named by its id.
  constexpr int kNicest = 19;
#ifdef __linux__
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNicest);
#endif
}

}  // namespace pellorand::logging
