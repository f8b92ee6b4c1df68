// Holder of the precompiled header that every test executable reuses; it has
// no code of its own.
