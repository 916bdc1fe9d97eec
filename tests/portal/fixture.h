#pragma once

#include "portal/portal.h"

#include <filesystem>
#include <nlohmann/json.hpp>

namespace brenvik::portal {

// A portal described in JSON, for the standalone portal (demo, benchmark):
// {
//   "prefix": "/api", "certificate": "trusted" | "untrusted-ca" | "expired" | "wrong-host",
//   "users": [{"username": "u", "password": "p", "access_token": "optional"}],
//   "files": [{"id": "a", "name": "a.txt", "path": "/s/a.txt", "content": "text"},
//             {"id": "big", "size": 1073741824, "seed": 7},
//             {"id": "d", "disk_file": "/some/file"}],
//   "generate": [{"count": 1000, "size": 1024, "seed": 1, "id_prefix": "small-", "path_prefix": "/small/"}],
//   "faults": [{"route": "file", "kind": "break_after", "id": "a", "bytes": 100},
//              {"route": "any", "kind": "reset", "every": 5},
//              {"route": "drs_object", "kind": "set_member", "member": "description", "value": null},
//              {"route": "login", "kind": "reply", "status": 201, "body": "{...}", "content_type": "..."}]
// }
// Every member is optional. Throws std::runtime_error naming the member at fault.
void apply_fixture(const nlohmann::json& fixture, PortalOptions& options);

// The same from a file; the message names the file.
void apply_fixture_file(const std::filesystem::path& file, PortalOptions& options);

Fault fault_from_json(const nlohmann::json& item);

}  // namespace brenvik::portal
