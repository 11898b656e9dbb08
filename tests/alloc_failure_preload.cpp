// Preloaded into mirolet by the tests: memory runs out once the run has
// reached a step. From the write to standard output that holds
// MIROLET_ALLOC_FAIL_AT_TEXT on, operator new throws std::bad_alloc as it
// does when nothing is left; MIROLET_ALLOC_FAILURES=N lets only the next N
// allocations fail (every one if unset), as when the memory that the
// unwinding frees is enough again.
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <string_view>
#include <sys/syscall.h>
#include <type_traits>
#include <unistd.h>

namespace {

bool failing = false;
long failures_left = -1; // -1: no end

const char *setting(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

using New = void *(*)(std::size_t);

// The C++ library's own (or a sanitizer's), so that what it gives is what
// its operator delete takes back.
New next_new(const char *name) {
  return reinterpret_cast<New>(::dlsym(RTLD_NEXT, name));
}

constexpr bool long_size = std::is_same_v<std::size_t, unsigned long>;

void *allocate(std::size_t size, New real) {
  if (failing && failures_left != 0) {
    if (failures_left > 0) {
      --failures_left;
    }
    throw std::bad_alloc();
  }
  return real(size);
}

} // namespace

void *operator new(std::size_t size) {
  static const New real = next_new(long_size ? "_Znwm" : "_Znwj");
  return allocate(size, real);
}

void *operator new[](std::size_t size) {
  static const New real = next_new(long_size ? "_Znam" : "_Znaj");
  return allocate(size, real);
}

extern "C" ssize_t write(int fd, const void *buffer, size_t size) {
  if (const char *text = setting("MIROLET_ALLOC_FAIL_AT_TEXT");
      !failing && fd == STDOUT_FILENO && text != nullptr &&
      std::string_view{static_cast<const char *>(buffer), size}.find(text) !=
          std::string_view::npos) {
    const char *count = setting("MIROLET_ALLOC_FAILURES");
    failures_left = count != nullptr ? std::atol(count) : -1;
    failing = true;
  }
  return ::syscall(SYS_write, fd, buffer, size);
}
