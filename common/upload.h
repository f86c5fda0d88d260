#pragma once
// Firmware uploads. The web server stores an upload's body in its body
// directory and names that file in REQUEST_BODY_FILE; the gateway passes the
// name on with the command, and helmd makes it the staging file
// /tmp/post_file only once it has accepted the command's session and right.
// It stays there for the upgrade that command starts, and no other command
// stages, checks or removes an image until that upgrade's script has ended;
// a command that carries no upload of its own is refused, so an image left
// there serves no other.
// Until then the body stays in the web server's own file, which the web
// server removes when the request ends.

#include <string>

#include "common/errors.h"

// The command key naming the stored body of an upload; set only by the gateway.
extern const std::string kUploadFile;

// The log text of a request (VariantToText) as its sender wrote it, for an
// answer that echoes the request: without the gateway's upload key, which
// names a file of the server.
std::string EchoedRequestText(const Variant& request);

// Where the web server stores request bodies (its client_body_temp_path).
const std::string& UploadBodyDirectory();

// Raises ARGUMENT "REQUEST_BODY_FILE" (from `source`) unless `bodyFile` is a
// regular file, not a link, in the body directory.
void CheckUploadBody(const std::string& bodyFile, ERRORS_SOURCE source);

// Copies the checked body into a new file and renames it to /tmp/post_file,
// replacing whatever lies there. Raises as CheckUploadBody, and UNKNOWN when
// the copy or the rename fails (no partial /tmp/post_file is left).
void TakeOverUpload(const std::string& bodyFile, ERRORS_SOURCE source);
