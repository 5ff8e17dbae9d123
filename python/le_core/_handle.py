"""Ownership of the library's handles.

Every handle lives in an _Owner: the pointer, the C function that frees it, and a lock. A
handle that must be used from one thread at a time (engines, players) holds the lock for every
call, so calls from several Python threads take turns and a close() from another thread waits
for a call in progress instead of freeing the handle under it. A handle whose C functions may
run concurrently (the utterance session: one thread pushes while another pulls) is "shared":
the lock is held only to count the calls in progress, and close() waits until none is left.

The library keeps what a handle depends on alive itself (a session keeps its context until the
session is destroyed), so handles are freed in whatever order they are closed or collected.
"""

import contextlib
import threading
import weakref

from ._errors import ArgumentError


class _Owner:
    __slots__ = ("ptr", "_free", "lock", "shared", "calls", "__weakref__")

    def __init__(self, ptr, free, shared=False):
        self.ptr = ptr
        self._free = free
        self.lock = threading.Condition(threading.RLock())
        self.shared = shared
        self.calls = 0  # calls in progress on a shared handle

    def release(self):
        """Frees the handle once, after the calls in progress on it; later calls refuse it."""
        with self.lock:
            if self.ptr is None:
                return
            ptr, self.ptr = self.ptr, None
            while self.calls:
                self.lock.wait()
            self._free(ptr)


class Resource:
    """Base of the classes that own a handle: close(), a context manager, freed on GC."""

    _what = "handle"

    def _own(self, ptr, free, shared=False):
        self._owner = _Owner(ptr, free, shared)
        self._finalizer = weakref.finalize(self, self._owner.release)

    def close(self):
        """Frees the handle now (later calls raise); closing twice does nothing."""
        owner = getattr(self, "_owner", None)
        if owner is not None:
            self._finalizer()

    @property
    def closed(self):
        owner = getattr(self, "_owner", None)
        return owner is None or owner.ptr is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @contextlib.contextmanager
    def _locked(self, where):
        """The handle for the block: under its lock, or for a shared handle counted as a call
        in progress; refuses a closed handle."""
        owner = getattr(self, "_owner", None)
        if owner is None:
            raise ArgumentError("%s: the %s was never opened" % (where, self._what))
        with owner.lock:
            if owner.ptr is None:
                raise ArgumentError("%s: the %s is closed" % (where, self._what))
            if not owner.shared:
                yield owner.ptr
                return
            owner.calls += 1
            ptr = owner.ptr
        try:
            yield ptr
        finally:
            with owner.lock:
                owner.calls -= 1
                if not owner.calls:
                    owner.lock.notify_all()

    def _call(self, where, fn, *args):
        """fn(handle, *args), as _locked holds the handle."""
        with self._locked(where) as ptr:
            return fn(ptr, *args)

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return "<le_core.%s %s>" % (type(self).__name__, state)
