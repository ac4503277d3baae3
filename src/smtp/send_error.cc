/*
 * Formats a SendError as one line: the stage, its errors after a colon, then the refused
 * recipients and the message ID when present.
 */
#include "smtp/send_error.h"

namespace quillrelay::smtp {

std::string SendError::Text() const {
  std::string text = stage;
  if (!errors.empty()) {
    text += ':';
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) text += ',';
      text += ' ';
      text += errors[i];
    }
  }
  if (!recipients.empty()) {
    text += ", affected recipient(s): ";
    for (size_t i = 0; i < recipients.size(); ++i) {
      if (i > 0) text += ", ";
      text += recipients[i];
    }
  }
  if (!message_id.empty()) {
    text += ", affected message ID: ";
    text += message_id;
  }
  return text;
}

}  // namespace quillrelay::smtp
