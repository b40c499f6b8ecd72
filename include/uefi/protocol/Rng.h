// EFI_RNG_PROTOCOL: random bytes from the platform's generator, by one of
// the algorithms it lists, or by its default one when none is named.
#pragma once
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};

typedef EFI_GUID EFI_RNG_ALGORITHM;

// Raw entropy straight from the noise source, without a deterministic
// generator after it.
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

struct EFI_RNG_PROTOCOL;

// *RNGAlgorithmListSize is in bytes; too small a list gives
// EFI_BUFFER_TOO_SMALL with the size needed written back.
typedef EFI_STATUS(EFIAPI* EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize,
                                             EFI_RNG_ALGORITHM* RNGAlgorithmList);
// RNGAlgorithm null: the default algorithm. EFI_UNSUPPORTED for an
// algorithm the generator does not offer, EFI_NOT_READY or EFI_DEVICE_ERROR
// when it cannot give the bytes now.
typedef EFI_STATUS(EFIAPI* EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL* This, EFI_RNG_ALGORITHM* RNGAlgorithm,
                                            UINTN RNGValueLength, UINT8* RNGValue);

struct EFI_RNG_PROTOCOL {
  EFI_RNG_GET_INFO GetInfo;
  EFI_RNG_GET_RNG GetRNG;
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 16);
