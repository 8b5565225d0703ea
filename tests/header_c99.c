/* The public header compiles as C99 with nothing included before it. */
#include "tessera.h"

int headerCompilesAsC99(void) {
    QueryInfo info;
    int handle = 0;
    (void)info;
    return cryptCreateContextEx(&handle, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER);
}
