/*
 * Defines the diagnostics byte, starting at zero so every output is off.
 */
#include "core/diagnostics.h"

unsigned char diagnosticsFlags = 0;
