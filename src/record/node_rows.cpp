/*
 * Reads the node_drain and push tables through the connection it is handed and turns each row into
 * a plain struct. The functions keep no state, so the daemon and the read-only tools get their
 * answers from the same SQL. Nothing is caught here: an error from the connection goes up to the
 * caller's ask, which turns it into an empty answer.
 */
#include "record/node_rows.hpp"

namespace expdeployd {

std::vector<node_drain> drained_nodes_in(sqlite::connection& db) {
    sqlite::statement row = db.prepare(
        "SELECT host, reason, drained_by, drained_at FROM node_drain WHERE resumed_at IS NULL ORDER BY host, id");
    std::vector<node_drain> found;
    while (row.step()) {
        node_drain drain;
        drain.host = row.bytes(0);
        drain.reason = row.bytes(1);
        // A NULL drained_by leaves by unset instead of turning it into a uid.
        if (!row.is_null(2)) drain.by = static_cast<uid_t>(row.integer(2));
        drain.since = row.integer(3);
        // A host drained twice (which the daemon never does) counts once, from the first.
        if (found.empty() || found.back().host != drain.host) found.push_back(std::move(drain));
    }
    return found;
}

std::vector<host_push> recent_pushes_in(sqlite::connection& db, std::string_view host, int limit) {
    sqlite::statement row = db.prepare(
        "SELECT p.deployment_id, d.exp_id, p.host, p.began_at, p.ended_at, p.status, p.result "
        "FROM push p JOIN deployment d ON d.id = p.deployment_id "
        "WHERE p.host = ?1 ORDER BY p.began_at DESC, p.deployment_id DESC LIMIT ?2");
    // SQLite takes a negative limit as no limit at all.
    row.bind_bytes(1, host).bind(2, limit);
    std::vector<host_push> pushes;
    while (row.step()) {
        host_push found;
        found.deployment = row.integer(0);
        found.exp_id = static_cast<std::int32_t>(row.integer(1));
        found.push.host = row.bytes(2);
        found.push.began = row.integer(3);
        // These columns stay NULL until end_pushes fills them, so a push still under way has no
        // end, status or result.
        if (!row.is_null(4)) found.push.ended = row.integer(4);
        if (!row.is_null(5)) found.push.status = row.bytes(5);
        if (!row.is_null(6)) found.push.result = push_result_of(row.bytes(6));
        pushes.push_back(std::move(found));
    }
    return pushes;
}

}  // namespace expdeployd
