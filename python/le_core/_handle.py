"""Ownership of the library's handles.

Every handle lives in an _Owner: the pointer, the C function that frees it, and a lock that
every call on the handle holds, so a close() from another thread waits for a call in progress
instead of freeing the handle under it. A handle built on another one (an utterance session on
a context) keeps its parent's owner alive and the parent is freed only after its last child,
whatever order the garbage collector finds them in.
"""

import contextlib
import threading
import weakref

from ._errors import ArgumentError


class _Owner:
    __slots__ = ("ptr", "_free", "lock", "parent", "children", "deferred", "__weakref__")

    def __init__(self, ptr, free, parent=None):
        self.ptr = ptr
        self._free = free
        self.lock = threading.RLock()
        self.parent = parent
        self.children = 0
        self.deferred = False
        if parent is not None:
            with parent.lock:
                parent.children += 1

    def release(self):
        """Frees the handle once; with children still alive, after the last of them."""
        with self.lock:
            if self.ptr is None:
                return
            if self.children:
                self.deferred = True
                return
            ptr, self.ptr = self.ptr, None
            self._free(ptr)
        parent, self.parent = self.parent, None
        if parent is not None:
            parent._child_released()

    def _child_released(self):
        with self.lock:
            self.children -= 1
            due = self.deferred and self.children == 0
        if due:
            self.release()


class Resource:
    """Base of the classes that own a handle: close(), a context manager, freed on GC."""

    _what = "handle"

    def _own(self, ptr, free, parent=None):
        self._owner = _Owner(ptr, free, parent._owner if parent is not None else None)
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
        """The handle, held under its lock for the block; refuses a closed handle."""
        owner = getattr(self, "_owner", None)
        if owner is None:
            raise ArgumentError("%s: the %s was never opened" % (where, self._what))
        with owner.lock:
            if owner.ptr is None:
                raise ArgumentError("%s: the %s is closed" % (where, self._what))
            yield owner.ptr

    def _call(self, where, fn, *args):
        """fn(handle, *args) under the handle's lock."""
        with self._locked(where) as ptr:
            return fn(ptr, *args)

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return "<le_core.%s %s>" % (type(self).__name__, state)
