// Memory for secrets: anonymous mappings marked to stay out of core dumps and
// locked against swapping where the locked-memory limit allows.
//
// Secrets share slabs: each size class (32 bytes to 64 KiB, powers of two)
// takes 64 KiB mappings carved into equal slots, handed out from a free list
// and never returned to the system, so a key made and dropped again and again
// costs a lock and neither a system call nor a page fault. Larger secrets,
// which nothing here keeps, get mappings of their own. Free slots are all
// zeros: a fresh mapping is, and a slot is wiped when it is given back.
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <vector>

#include "internal/crypto/secret.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>

#include <cinttypes>
#include <cstdio>
#define TV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TV_POISON(p, n) ((void)(p), (void)(n))
#define TV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tarnvex::crypto {

namespace {

constexpr std::size_t kSmallestSlot = 32;
constexpr std::size_t kClasses = 12;  // 32 bytes .. 64 KiB
constexpr std::size_t kLargestSlot = kSmallestSlot << (kClasses - 1);
constexpr std::size_t kSlabBytes = 64 * 1024;

std::size_t ClassOf(std::size_t n) {
  std::size_t c = 0;
  while ((kSmallestSlot << c) < n) ++c;
  return c;
}

std::size_t PageRounded(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// A zeroed private mapping of `n` bytes (a whole number of pages) kept out of
// core dumps; locked when the limit allows, swappable otherwise.
std::uint8_t* MapSecret(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (::madvise(p, n, MADV_DONTDUMP) != 0) {
    ::munmap(p, n);
    throw std::bad_alloc();
  }
  (void)::mlock(p, n);
  return static_cast<std::uint8_t*>(p);
}

struct Slabs {
  std::mutex mu;
  std::vector<std::uint8_t*> free[kClasses];
};

Slabs& TheSlabs() {
  // Never destroyed: secrets held by objects with static storage are given
  // back after the end of main.
  static Slabs* slabs = new Slabs;
  return *slabs;
}

}  // namespace

std::uint8_t* AllocateSecret(std::size_t n) {
  if (n == 0) n = 1;
  if (n > kLargestSlot) return MapSecret(PageRounded(n));
  const std::size_t c = ClassOf(n);
  const std::size_t slot = kSmallestSlot << c;
  Slabs& s = TheSlabs();
  std::uint8_t* p = nullptr;
  {
    std::lock_guard lock(s.mu);
    auto& list = s.free[c];
    if (list.empty()) {
      std::uint8_t* slab = MapSecret(kSlabBytes);
      const std::size_t count = kSlabBytes / slot;
      try {
        // Room for every slot of the class, so that giving one back never
        // allocates.
        list.reserve(list.capacity() + count);
      } catch (...) {
        ::munmap(slab, kSlabBytes);
        throw;
      }
      for (std::size_t i = count; i-- > 0;) list.push_back(slab + i * slot);
      TV_POISON(slab, kSlabBytes);
    }
    p = list.back();
    list.pop_back();
  }
  TV_UNPOISON(p, n);
  return p;
}

void FreeSecret(std::uint8_t* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  if (n == 0) n = 1;
  Wipe(p, n);
  if (n > kLargestSlot) {
    const std::size_t mapped = PageRounded(n);
    (void)::munlock(p, mapped);
    (void)::munmap(p, mapped);
    return;
  }
  const std::size_t c = ClassOf(n);
  TV_POISON(p, kSmallestSlot << c);
  Slabs& s = TheSlabs();
  std::lock_guard lock(s.mu);
  s.free[c].push_back(p);
}

bool KeepLibraryKeysInSecretMemory() {
  // Room for thousands of keys at once: a handshake's key share is freed
  // when the handshake ends, a key object lives as long as its configuration.
  constexpr std::size_t kHeapBytes = 1 << 20;
  constexpr int kSmallestBlock = 32;
  if (CRYPTO_secure_malloc_initialized() == 1) return true;
  if (CRYPTO_secure_malloc_init(kHeapBytes, kSmallestBlock) == 0) return false;
#if defined(__SANITIZE_ADDRESS__)
  // The leak checker looks for pointers in the library's heap too: what only
  // that heap points to (its random generators' state) is not lost. The
  // heap is the mapping that holds a block taken from it.
  void* probe = OPENSSL_secure_malloc(1);
  if (FILE* maps = std::fopen("/proc/self/maps", "re")) {
    std::uintptr_t start = 0, end = 0;
    const auto at = reinterpret_cast<std::uintptr_t>(probe);
    while (std::fscanf(maps, "%" SCNxPTR "-%" SCNxPTR "%*[^\n]", &start, &end) == 2) {
      if (start <= at && at < end) {
        __lsan_register_root_region(reinterpret_cast<void*>(start), end - start);
        break;
      }
    }
    std::fclose(maps);
  }
  OPENSSL_secure_free(probe);
#endif
  return true;
}

}  // namespace tarnvex::crypto
