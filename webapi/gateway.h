#pragma once
// One HTTP request in, one answer out: the request becomes a command map,
// helmd's reply becomes a JSON document, the caller's download list or a
// download.
//
//   GET  ?act=<command>&session=<s>&<key>=<value>...  the query is the command
//   POST application/json                             the object's members are
//   POST application/octet-stream (upload)            the query is the command, which
//                                                     names the stored body to helmd
//   OPTIONS                                           an empty header block
//
// The media type decides a POST, its parameters aside and in any letter
// case. A request it will not serve gets a client error: 405 for another
// method, 415 for another POST type, 400 for a JSON member of another kind.
// A text holding a NUL byte, which the bus would cut, is refused with
// ARGUMENT naming its key, as helmd refuses a bad argument.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/database/variant.h"
#include "webapi/export_registry.h"
#include "webapi/http_exchange.h"

namespace vorn {

class Gateway {
public:
    // Largest JSON body taken (bigger ones are answered with an error).
    static constexpr size_t kMaxJsonBody = 1024 * 1024;

    using Forward = std::function<Variant(const Variant& request)>;

    Gateway(Forward forward, ExportRegistry& registry) : forward_(std::move(forward)), registry_(registry) {}

    // The whole answer; nothing escapes. An error before the answer started
    // gets the error reply; after that it is logged and the answer ends short.
    void Serve(HttpRequest& request, HttpOutput& out);

    void HandleGet(HttpRequest& request, HttpOutput& out, const std::string& query);
    void HandlePost(HttpRequest& request, HttpOutput& out);
    // Picks the answer by the reply code's bits: download, download list,
    // success, error.
    void CheckResponse(const Variant& reply, const MapVariant& request, HttpOutput& out);

private:
    // The command with the client's address as the web server saw it, and
    // the stored body of an upload.
    void ForwardAndAnswer(MapVariant command, HttpRequest& request, HttpOutput& out,
                          const std::optional<std::string>& upload = std::nullopt);

    Forward forward_;
    ExportRegistry& registry_;
};

}  // namespace vorn
