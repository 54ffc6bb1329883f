// FormatMessageA for the system's message table: the text of each code
// that the layer, the driver and the common library report.
#include "layer.h"

#include <stdio.h>

namespace {

struct Message {
    DWORD error;
    const char* text;
};

const Message messageTable[] = {
    {ERROR_SUCCESS,               "The operation completed successfully."                                },
    {ERROR_FILE_NOT_FOUND,        "The system cannot find the file specified."                           },
    {ERROR_PATH_NOT_FOUND,        "The system cannot find the path specified."                           },
    {ERROR_TOO_MANY_OPEN_FILES,   "The system cannot open the file."                                     },
    {ERROR_ACCESS_DENIED,         "Access is denied."                                                    },
    {ERROR_INVALID_HANDLE,        "The handle is invalid."                                               },
    {ERROR_NOT_ENOUGH_MEMORY,     "Not enough memory resources are available to process this command."   },
    {ERROR_NOT_SAME_DEVICE,       "The system cannot move the file to a different disk drive."           },
    {ERROR_WRITE_PROTECT,         "The media is write protected."                                        },
    {ERROR_GEN_FAILURE,           "A device attached to the system is not functioning."                  },
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."                   },
    {ERROR_NOT_SUPPORTED,         "The request is not supported."                                        },
    {ERROR_FILE_EXISTS,           "The file exists."                                                     },
    {ERROR_INVALID_PARAMETER,     "The parameter is incorrect."                                          },
    {ERROR_BROKEN_PIPE,           "The pipe has been ended."                                             },
    {ERROR_BUFFER_OVERFLOW,       "The file name is too long."                                           },
    {ERROR_DISK_FULL,             "There is not enough space on the disk."                               },
    {ERROR_DIR_NOT_EMPTY,         "The directory is not empty."                                          },
    {ERROR_BUSY,                  "The requested resource is in use."                                    },
    {ERROR_FILENAME_EXCED_RANGE,  "The filename or extension is too long."                               },
    {ERROR_FILE_TOO_LARGE,        "The file size exceeds the limit allowed and cannot be saved."         },
    {ERROR_DIRECTORY,             "The directory name is invalid."                                       },
    {ERROR_ARITHMETIC_OVERFLOW,   "Arithmetic result exceeded 32 bits."                                  },
    {ERROR_OPERATION_ABORTED,     "The I/O operation has been aborted because of either a thread exit "
                              "or an application request."                  },
    {ERROR_IO_DEVICE,             "The request could not be performed because of an I/O device error."   },
    {ERROR_PRIVILEGE_NOT_HELD,    "A required privilege is not held by the client."                      },
    {ERROR_LOGON_FAILURE,         "The user name or password is incorrect."                              },
    {ERROR_NO_SUCH_DOMAIN,        "The specified domain either does not exist or could not be contacted."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."               },
};

const char* MessageText(DWORD error) {
    for (const Message& message : messageTable)
        if (message.error == error)
            return message.text;
    return nullptr;
}

} // namespace

// As on Windows, the text ends with a carriage return and a line feed, and
// a code without a message fails with ERROR_MR_MID_NOT_FOUND.
extern "C" DWORD FormatMessageA(DWORD flags, const void* /*source*/, DWORD messageId,
                                DWORD /*languageId*/, LPSTR buffer, DWORD size,
                                void* /*arguments*/) {
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr)
        return layer::FailWith(ERROR_INVALID_PARAMETER);
    const char* text = MessageText(messageId);
    if (text == nullptr)
        return layer::FailWith(ERROR_MR_MID_NOT_FOUND);
    const int length = snprintf(buffer, size, "%s\r\n", text);
    if (length < 0 || static_cast<DWORD>(length) >= size)
        return layer::FailWith(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<DWORD>(length);
}
