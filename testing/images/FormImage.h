// A small driver image that registers the test form set (testing/FormTest.form)
// on a handle of its own, for the form browser's and fwhost's tests. Its
// storage, FormTestData (128 bytes), is kept in the variable of that name;
// until it has been saved, ExtractConfig answers EFI_NOT_FOUND and the
// browser shows the form's defaults.
//
// Callbacks: a changed address (0x102) that is not a dotted-decimal IPv4
// address shows the pop-up "Invalid IP address!" and is refused; opening
// "More settings" (0x106) renames form 2 "Port settings" and puts a
// run-time checkbox "Run-time option" (0x300, offset 74) between the labels
// of form 1; "Save Changes" (0x107) asks for FORM_APPLY and "Apply and
// Exit" (0x201) for FORM_SUBMIT_EXIT. The status line ($STR_STATUS) tells
// what the driver saw last.
#pragma once
#include "uefi/Base.h"

inline constexpr EFI_GUID FORM_TEST_FORMSET_GUID = {
    0x3e1f6c52, 0x8b0d, 0x4a7e, {0x9c, 0x21, 0x5d, 0x6b, 0x7a, 0x8f, 0x9e, 0x10}};
inline constexpr UINTN FORM_TEST_DATA_SIZE = 128;
