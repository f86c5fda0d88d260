#pragma once
// The body of an upload, which the web server stores in its body directory
// and names in REQUEST_BODY_FILE, handed over to helmd as /tmp/post_file.

#include <string>

namespace vorn {

// Where the web server stores request bodies (its client_body_temp_path).
const std::string& UploadBodyDirectory();

// Copies the stored body into a new file of this process and renames it to
// /tmp/post_file, replacing an earlier upload. Raises ARGUMENT
// "REQUEST_BODY_FILE" for a path outside the body directory or anything but
// a regular file there, UNKNOWN when the copy or the rename fails (no
// partial /tmp/post_file is left).
void TakeOverUpload(const std::string& bodyFile);

}  // namespace vorn
