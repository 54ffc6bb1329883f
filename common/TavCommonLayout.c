/* SPDX-License-Identifier: MIT */
/*
 * The TavCommon declaration compiled as C, the language of most hosts and
 * libraries that exchange UserTokenRequest: its layout assertions hold for
 * a C compiler too, not only for the C++ that the driver is written in.
 */
#include "TavCommon.h"

/* A translation unit needs one declaration of its own. */
typedef UserTokenRequest TavCommonLayoutChecked;
