// Not part of the driver: the freestanding check must refuse this file although it
// includes no hosted header; printf is declared by hand, so only the scan of the
// objects for undefined symbols can catch it.
extern "C" int printf(const char* format, ...);

int Report(int n) { return printf("%d\n", n); }
