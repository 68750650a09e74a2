// The two controller-family identifiers of supported drives: bytes 240-255 of the vendor
// diagnostic answer. Equal in bytes 0-14, different in byte 15, neither all zero.
#pragma once
#include <cstdint>

inline constexpr uint8_t ControllerFamilyA[16] = {'C', 'V', '-', 'C', 'T', 'L', '-', 'F',
                                                  'A', 'M', 'I', 'L', 'Y', '-', '0', 'A'};
inline constexpr uint8_t ControllerFamilyB[16] = {'C', 'V', '-', 'C', 'T', 'L', '-', 'F',
                                                  'A', 'M', 'I', 'L', 'Y', '-', '0', 'B'};
