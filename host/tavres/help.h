// SPDX-License-Identifier: MIT
// tavres's help, from the texts of tavres.options, wrapped to 79 columns.
#ifndef TAVRES_HELP_H
#define TAVRES_HELP_H

#include "options.h"

namespace tavres {

// `tavres help [COMMAND]`, `tavres --help` and `tavres COMMAND --help`.
int Help(const CommandLine& line);

} // namespace tavres

#endif
