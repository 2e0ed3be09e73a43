#pragma once
// A fault seam for storage errors: an SQLite VFS that wraps the default one and,
// on demand, makes writes fail the way a full disk (SQLITE_FULL), a failing
// device (SQLITE_IOERR_WRITE) or another connection's write lock (SQLITE_BUSY on
// the WAL write lock, so the busy timeout runs as with a real lock) make them
// fail. Reads keep working, as they do in those cases. Installed as the
// process's default VFS, so connections opened afterwards (the real stores) go
// through it; while no fault is set it only passes calls on.

#include <atomic>
#include <cstring>

#include <sqlite3.h>

namespace faultvfs {

enum class Fault { none, full, io_error, busy };

inline std::atomic<Fault>& current_fault() {
    static std::atomic<Fault> fault{Fault::none};
    return fault;
}

namespace detail {

struct File {
    sqlite3_file base;  // our methods
    sqlite3_file* real; // the wrapped file, stored right after this struct
};

inline sqlite3_vfs*& real_vfs() {
    static sqlite3_vfs* vfs = nullptr;
    return vfs;
}

inline sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

inline int x_close(sqlite3_file* f) {
    int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
    return rc;
}
inline int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); }
inline int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    switch (current_fault().load()) {
    case Fault::full: return SQLITE_FULL;
    case Fault::io_error: return SQLITE_IOERR_WRITE;
    default: return real(f)->pMethods->xWrite(real(f), b, n, o);
    }
}
inline int x_truncate(sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); }
inline int x_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
inline int x_file_size(sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); }
inline int x_lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
inline int x_unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
inline int x_check_reserved(sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); }
inline int x_file_control(sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); }
inline int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
inline int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
inline int x_shm_map(sqlite3_file* f, int i, int s, int e, void volatile** p) {
    return real(f)->pMethods->xShmMap(real(f), i, s, e, p);
}
inline int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    // Slot 0 is the WAL write lock: held elsewhere, a writer waits out its busy timeout.
    if (current_fault().load() == Fault::busy && offset == 0 && (flags & SQLITE_SHM_LOCK) &&
        (flags & SQLITE_SHM_EXCLUSIVE))
        return SQLITE_BUSY;
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
inline void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
inline int x_shm_unmap(sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); }
inline int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); }
inline int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); }

inline const sqlite3_io_methods* methods() {
    static const sqlite3_io_methods m = {3,          x_close,       x_read,         x_write,   x_truncate,
                                         x_sync,     x_file_size,   x_lock,         x_unlock,  x_check_reserved,
                                         x_file_control, x_sector_size, x_device,   x_shm_map, x_shm_lock,
                                         x_shm_barrier,  x_shm_unmap,   x_fetch,    x_unfetch};
    return &m;
}

inline int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->base.pMethods = nullptr;
    std::memset(file->real, 0, static_cast<std::size_t>(real_vfs()->szOsFile));
    int rc = real_vfs()->xOpen(real_vfs(), name, file->real, flags, out_flags);
    if (rc == SQLITE_OK && file->real->pMethods) file->base.pMethods = methods();
    (void)vfs;
    return rc;
}

}  // namespace detail

// Installs the VFS as the default (once per process). True when it is in place.
inline bool install() {
    static const bool installed = [] {
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        if (real == nullptr || real->iVersion < 1) return false;
        detail::real_vfs() = real;
        static sqlite3_vfs vfs = *real;
        vfs.zName = "faultvfs";
        vfs.szOsFile = static_cast<int>(sizeof(detail::File)) + real->szOsFile;
        vfs.xOpen = detail::x_open;
        vfs.pAppData = real->pAppData;
        return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
    }();
    return installed;
}

// Sets a fault for the life of the object.
class ScopedFault {
public:
    explicit ScopedFault(Fault fault) { current_fault() = fault; }
    ~ScopedFault() { current_fault() = Fault::none; }
    void clear() { current_fault() = Fault::none; }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace faultvfs
