// Keeps the library non-empty while its modules land one by one.
extern "C" int ii_alg_build_marker() { return 1; }
