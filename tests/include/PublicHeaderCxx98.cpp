// The same checks compiled as C++98: the header needs nothing newer.
#include "PublicHeaderValues.c"
