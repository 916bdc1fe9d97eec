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
//              {"route": "login", "kind": "reply", "status": 201, "body": "{...}", "content_type": "..."},
//              {"route": "file", "kind": "reply", "status": 503, "headers": {"Retry-After": "2"}, "times": 2},
//              {"route": "file", "kind": "break_after", "percent": 50, "per_id": true, "times": 1},
//              {"route": "file", "kind": "wrong_content_range", "shift": -10, "total": 5}]
// }
// Every member is optional. Throws std::runtime_error naming the member at fault.
void apply_fixture(const nlohmann::json& fixture, PortalOptions& options);

// The same from a file; the message names the file.
void apply_fixture_file(const std::filesystem::path& file, PortalOptions& options);

Fault fault_from_json(const nlohmann::json& item);

// The soak's faults: with cut_once_per_file, the first download of every file is cut at 50 %;
// of the other requests (any route), every reset_every-th has its connection reset and, of those
// left, every busy_every-th gets 429 with Retry-After: 0. The first that applies wins, so a reset
// and a 429 never take the same request. 0: that fault is not there.
struct SoakFaults {
    unsigned reset_every = 0;
    unsigned busy_every = 0;
    bool cut_once_per_file = false;
};
std::vector<Fault> soak_faults(const SoakFaults& soak);

}  // namespace brenvik::portal
