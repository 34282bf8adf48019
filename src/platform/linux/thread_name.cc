#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace quorvan {

void set_current_thread_name(std::string_view name) {
  // Linux keeps 15 bytes; the end of a name is the part that tells threads apart.
  std::string text(name.size() > 15 ? name.substr(name.size() - 15) : name);
  ::pthread_setname_np(::pthread_self(), text.c_str());
}

}  // namespace quorvan
