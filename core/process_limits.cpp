#include "core/process_limits.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/constants.hpp"
#include "core/kept_objects.hpp"

namespace vexa {

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void bound_allocator_arenas() {
    ::mallopt(M_ARENA_MAX, allocator_arenas);
}

namespace {

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25 // Linux 6.1; older kernels refuse it
#endif

constexpr std::uintptr_t huge_unit = std::uintptr_t{2} << 20;
constexpr std::uintptr_t small_page = 4096;
// A unit is taken when at least this share of its pages is resident: collapsing fills the rest.
constexpr size_t resident_share_needed = 3; // of 4

// The private writable anonymous mappings (the C heap among them) as whole huge units.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> anonymous_units() {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> found;
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr)
        return found;
    char line[4096];
    while (std::fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long start = 0, end = 0, offset = 0, inode = 0;
        char perms[8] = "", device[32] = "", path[4096] = "";
        int fields = std::sscanf(line, "%lx-%lx %7s %lx %31s %lu %4095s", &start, &end, perms,
                                 &offset, device, &inode, path);
        if (fields < 6 || std::strcmp(perms, "rw-p") != 0 || inode != 0)
            continue;
        if (path[0] != 0 && std::strcmp(path, "[heap]") != 0)
            continue; // the stacks, and named mappings of other kinds
        std::uintptr_t first = (start + huge_unit - 1) & ~(huge_unit - 1);
        std::uintptr_t last = end & ~(huge_unit - 1);
        if (last > first)
            found.emplace_back(first, last);
    }
    std::fclose(maps);
    return found;
}

bool mostly_resident(std::uintptr_t unit) {
    unsigned char pages[huge_unit / small_page];
    if (::mincore(reinterpret_cast<void *>(unit), huge_unit, pages) != 0)
        return false;
    size_t resident = 0;
    for (unsigned char page : pages)
        resident += page & 1;
    return resident * 4 >= sizeof(pages) * resident_share_needed;
}

// The interpreter's arenas are of 256 KB or 1 MB. Smaller blocks come through the same allocator
// too (from 3.11 on, the 16 KB chunks of each thread's frame stack, as a thread starts or its
// calls go deeper): the first of them must not be taken for the arenas' size.
constexpr size_t smallest_arena = size_t{256} << 10;

// Stretches of address space for the object arenas. Arenas are of one size, which divides a
// huge unit; an arena the interpreter gives back is emptied and kept for the next.
class ArenaStretches {
  public:
    static void *take(void *, size_t size) {
        ArenaStretches &self = instance();
        if (self.arena_size_ == 0 && size >= smallest_arena && huge_unit % size == 0)
            self.arena_size_ = size;
        if (size != self.arena_size_)
            return self.system_.alloc(self.system_.ctx, size);
        if (!self.free_.empty()) {
            void *arena = self.free_.back();
            self.free_.pop_back();
            return arena;
        }
        if (self.next_ == self.end_ && !self.reserve())
            return self.system_.alloc(self.system_.ctx, size);
        void *arena = self.next_;
        self.next_ += size;
        return arena;
    }

    static void give_back(void *, void *arena, size_t size) {
        ArenaStretches &self = instance();
        if (!self.holds(arena)) {
            self.system_.free(self.system_.ctx, arena, size);
            return;
        }
        // Its pages go back to the system as an unmapped arena's would; its place is kept (or,
        // with no memory to note it in, left unused).
        ::madvise(arena, size, MADV_DONTNEED);
        try {
            self.free_.push_back(arena);
        } catch (const std::bad_alloc &) {
        }
    }

    static void install() {
        ArenaStretches &self = instance();
        if (self.installed_)
            return;
        self.installed_ = true;
        PyObject_GetArenaAllocator(&self.system_);
        PyObjectArenaAllocator ours{nullptr, &ArenaStretches::take, &ArenaStretches::give_back};
        PyObject_SetArenaAllocator(&ours);
    }

  private:
    // Pages are taken only as arenas are used.
    static constexpr size_t stretch_size = size_t{64} << 20;

    static ArenaStretches &instance() {
        // Never destroyed: arenas outlive every static object.
        static Lifelong<ArenaStretches> self;
        return self.get();
    }

    bool reserve() {
        size_t mapped = stretch_size + huge_unit;
        void *at =
            ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED)
            return false;
        auto start = reinterpret_cast<std::uintptr_t>(at);
        std::uintptr_t aligned = (start + huge_unit - 1) & ~(huge_unit - 1);
        if (aligned > start)
            ::munmap(at, aligned - start);
        std::uintptr_t tail = aligned + stretch_size;
        if (start + mapped > tail)
            ::munmap(reinterpret_cast<void *>(tail), start + mapped - tail);
        try {
            stretches_.emplace_back(aligned, tail);
        } catch (const std::bad_alloc &) {
            ::munmap(reinterpret_cast<void *>(aligned), stretch_size);
            return false;
        }
        next_ = reinterpret_cast<char *>(aligned);
        end_ = next_ + stretch_size;
        return true;
    }

    bool holds(void *arena) const {
        auto at = reinterpret_cast<std::uintptr_t>(arena);
        for (auto [first, last] : stretches_)
            if (at >= first && at < last)
                return true;
        return false;
    }

    bool installed_ = false;
    PyObjectArenaAllocator system_{};
    size_t arena_size_ = 0;
    char *next_ = nullptr;
    char *end_ = nullptr;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> stretches_;
    std::vector<void *> free_;
};

} // namespace

void gather_object_arenas() {
    ArenaStretches::install();
}

void map_resident_memory_with_huge_pages() {
    for (auto [first, last] : anonymous_units())
        for (std::uintptr_t unit = first; unit < last; unit += huge_unit)
            if (mostly_resident(unit))
                ::madvise(reinterpret_cast<void *>(unit), huge_unit, MADV_COLLAPSE);
}

bool signalled_at_parent_end(int signal, long parent) {
    ::prctl(PR_SET_PDEATHSIG, signal);
    return static_cast<long>(::getppid()) == parent;
}

void end_with_parent(long parent) {
    // The signal comes when the thread that forked this process ends: the module is loaded by the
    // service's main thread, which lives as long as the service. KILL, so that a manager that is
    // stopped (SIGSTOP) ends too: a stopped process takes no other signal until it runs again.
    if (!signalled_at_parent_end(SIGKILL, parent))
        ::_exit(0);
    // One connection to this process per handler thread of the service.
    raise_open_file_limit();
}

} // namespace vexa
