// The shared library's own translation unit: everything else comes whole from the
// subsystem archives, and the version script keeps only the le_* entry points visible.
