// Entry point (placeholder until the run driver lands).
#include <cstdio>

int main() { return 0; }
