#pragma once

#include "config/config.h"

#include <string>

namespace brenvik::drs {

// Where the record of the object a manifest's DRS_ID names is asked for.
struct ObjectAddress {
    std::string id;          // the object's id at its server
    std::string record_url;  // GET: the record; GET <record_url>/access/<access_id>: an access request
    // The server's objects endpoint, for bulk requests (POST <service>); empty when not known.
    std::string service;
};

// The address of `identifier`. A bare id is an object of api/drs-object-endpoint, as it always
// was. Under drs/profile ga4gh a DRS URI also names its server:
// - drs://<host>[:<port>]/<id>: https://<host>[:<port>]/ga4gh/drs/v1/objects/<id>;
// - drs://[<provider>/]<prefix>:<accession>: the drs/prefixes URL of <prefix> (compared without
//   case), "{id}" made the accession. The form with a provider is taken as compact only when its
//   prefix is one of drs/prefixes; otherwise it is hostname-based.
// The id or accession is percent-decoded once and must then be usable in a URL path as it is
// (usable_in_url_path). Throws DrsError naming the identifier and its fault: an empty host or id,
// user-info, a query or fragment, a port out of range, a compact id without an accession, an
// unknown prefix.
ObjectAddress address_of(const std::string& identifier, const config::Endpoints& endpoints);

// `identifier` as messages and the results file show it: a DRS URI without its user-info (shown as
// "***") and without a query or fragment; anything else as it is.
std::string shown_identifier(const std::string& identifier);

// Whether a request to `url` may carry the access token: under drs/profile portal always (every
// request goes to the configured service); under ga4gh only to one of endpoints.token_origins.
bool token_may_go_to(const std::string& url, const config::Endpoints& endpoints);

}  // namespace brenvik::drs
