// The PostgreSQL judge of request statements: the text about to be sent is
// parsed with PostgreSQL's own grammar (libpg_query) and its raw parse tree
// walked as a whole, every message of it, through protobuf-c's reflection,
// so that no field of a node can be passed over.
extern "C" {
#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>
}

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/CodePage.h"
#include "platform/FastPath.h"
#include "platform/ThreadAnnotations.h"
#include "platform/drivers/ReadPolicy.h"
#include "platform/drivers/Sql.h"

namespace shift::db::policy {

namespace {

// Deeper trees are refused before the walk would go down them (a message
// and its node count two levels).
constexpr int kMaxDepth = 1000;

std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// The names of a dotted name list of String nodes ("pg_catalog", "lower").
std::vector<std::string> Names(PgQuery__Node* const* names, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    const PgQuery__Node* n = names[i];
    if (n != nullptr && n->node_case == PG_QUERY__NODE__NODE_STRING && n->string != nullptr)
      out.push_back(Text(n->string->sval));
    else
      out.push_back("*");
  }
  return out;
}

std::string Dotted(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ".") + n;
  return out;
}

// The object of `names` when it is unqualified or in pg_catalog; empty
// otherwise.
std::string CatalogName(const std::vector<std::string>& names) {
  if (names.size() == 1) return names[0];
  if (names.size() == 2 && names[0] == "pg_catalog") return names[1];
  return {};
}

class Walk {
 public:
  explicit Walk(const TReadPolicy& policy) : policy_(policy) {}

  // False with the reason once something is refused.
  bool Statement(const PgQuery__ParseResult& tree) {
    if (tree.n_stmts != 1 || tree.stmts[0] == nullptr || tree.stmts[0]->stmt == nullptr)
      return Refuse("the text holds more than one statement");
    const PgQuery__Node* stmt = tree.stmts[0]->stmt;
    if (stmt->node_case != PG_QUERY__NODE__NODE_SELECT_STMT) return Refuse("it is no select");
    return Message(&stmt->base, 0);
  }

  const std::string& Reason() const { return reason_; }

 private:
  bool Refuse(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  bool Message(const ProtobufCMessage* m, int depth) {
    if (m == nullptr) return true;
    if (depth > kMaxDepth) return Refuse("it is nested too deeply");
    if (!Check(m)) return false;
    const ProtobufCMessageDescriptor* d = m->descriptor;
    // The names of a select's WITH queries stand for those queries within
    // the select; each query of the list sees the ones before it only.
    const size_t scope = ctes_.size();
    const PgQuery__WithClause* with = nullptr;
    if (d == &pg_query__select_stmt__descriptor) with = reinterpret_cast<const PgQuery__SelectStmt*>(m)->with_clause;
    if (with != nullptr) {
      for (size_t k = 0; k < with->n_ctes; ++k) {
        if (!Message(&with->ctes[k]->base, depth + 1)) return false;
        const PgQuery__Node* n = with->ctes[k];
        if (n->node_case == PG_QUERY__NODE__NODE_COMMON_TABLE_EXPR) ctes_.push_back(Text(n->common_table_expr->ctename));
      }
    }
    const bool ok = Fields(m, depth, with);
    ctes_.resize(scope);
    return ok;
  }

  // The message fields of `m` but `skip`.
  bool Fields(const ProtobufCMessage* m, int depth, const void* skip) {
    const ProtobufCMessageDescriptor* d = m->descriptor;
    const char* base = reinterpret_cast<const char*>(m);
    for (unsigned i = 0; i < d->n_fields; ++i) {
      const ProtobufCFieldDescriptor& f = d->fields[i];
      if (f.type != PROTOBUF_C_TYPE_MESSAGE) continue;
      if (skip != nullptr && f.label != PROTOBUF_C_LABEL_REPEATED && !(f.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) &&
          *reinterpret_cast<const void* const*>(base + f.offset) == skip)
        continue;
      if (f.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) {
        const uint32_t which = *reinterpret_cast<const uint32_t*>(base + f.quantifier_offset);
        if (which != f.id) continue;
        if (!Message(*reinterpret_cast<ProtobufCMessage* const*>(base + f.offset), depth + 1)) return false;
      } else if (f.label == PROTOBUF_C_LABEL_REPEATED) {
        const size_t count = *reinterpret_cast<const size_t*>(base + f.quantifier_offset);
        ProtobufCMessage* const* items = *reinterpret_cast<ProtobufCMessage* const* const*>(base + f.offset);
        for (size_t k = 0; k < count; ++k)
          if (!Message(items[k], depth + 1)) return false;
      } else {
        if (!Message(*reinterpret_cast<ProtobufCMessage* const*>(base + f.offset), depth + 1)) return false;
      }
    }
    return true;
  }

  // The rule of one message, by its kind.
  bool Check(const ProtobufCMessage* m) {
    const ProtobufCMessageDescriptor* d = m->descriptor;
    if (d == &pg_query__node__descriptor) {
      const auto* node = reinterpret_cast<const PgQuery__Node*>(m);
      // An empty node stands for nothing (DISTINCT without ON holds one).
      if (node->node_case == PG_QUERY__NODE__NODE__NOT_SET) return true;
      const ProtobufCFieldDescriptor* f =
          protobuf_c_message_descriptor_get_field(d, static_cast<unsigned>(node->node_case));
      if (f == nullptr) return Refuse("it holds a node of an unknown kind");
      if (node->node_case == PG_QUERY__NODE__NODE_LOCKING_CLAUSE) return Refuse("it locks rows");
      if (node->node_case == PG_QUERY__NODE__NODE_RANGE_FUNCTION ||
          node->node_case == PG_QUERY__NODE__NODE_RANGE_TABLE_FUNC)
        return Refuse("it reads a table function");
      if (node->node_case == PG_QUERY__NODE__NODE_XML_EXPR || node->node_case == PG_QUERY__NODE__NODE_XML_SERIALIZE)
        return Refuse("it builds XML");
      if (!Allows(Postgres().node_kinds, f->name)) return Refuse(std::string("it holds a node of kind ") + f->name);
      return true;
    }
    if (d == &pg_query__select_stmt__descriptor) {
      const auto* s = reinterpret_cast<const PgQuery__SelectStmt*>(m);
      if (s->into_clause != nullptr) return Refuse("it makes a table");
      if (s->n_locking_clause != 0) return Refuse("it locks rows");
      if (s->with_clause != nullptr && s->with_clause->recursive) return Refuse("it holds a recursive query");
      return true;
    }
    if (d == &pg_query__into_clause__descriptor) return Refuse("it makes a table");
    if (d == &pg_query__common_table_expr__descriptor) {
      const auto* c = reinterpret_cast<const PgQuery__CommonTableExpr*>(m);
      if (c->ctequery == nullptr || c->ctequery->node_case != PG_QUERY__NODE__NODE_SELECT_STMT)
        return Refuse("its WITH query is no select");
      if (c->search_clause != nullptr || c->cycle_clause != nullptr) return Refuse("it holds a recursive query");
      return true;
    }
    if (d == &pg_query__range_var__descriptor) return Relation(*reinterpret_cast<const PgQuery__RangeVar*>(m));
    if (d == &pg_query__func_call__descriptor) {
      const auto* c = reinterpret_cast<const PgQuery__FuncCall*>(m);
      const std::vector<std::string> names = Names(c->funcname, c->n_funcname);
      const std::string name = CatalogName(names);
      if (name.empty() || !Allows(Postgres().functions, name))
        return Refuse("it calls the function " + Dotted(names));
      return true;
    }
    if (d == &pg_query__type_name__descriptor) {
      const auto* t = reinterpret_cast<const PgQuery__TypeName*>(m);
      const std::vector<std::string> names = Names(t->names, t->n_names);
      const std::string name = CatalogName(names);
      if (name.size() >= 3 && SameText(std::string_view(name).substr(0, 3), "reg"))
        return Refuse("it casts to the type " + name + ", which looks objects up by name");
      if (name.empty() || !Allows(Postgres().types, name) || t->n_array_bounds != 0 || t->setof || t->pct_type)
        return Refuse("it uses the type " + Dotted(names));
      return true;
    }
    if (d == &pg_query__sqlvalue_function__descriptor) {
      switch (reinterpret_cast<const PgQuery__SQLValueFunction*>(m)->op) {
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_DATE:
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_TIME:
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_TIME_N:
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_TIMESTAMP:
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_CURRENT_TIMESTAMP_N:
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_LOCALTIME:
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_LOCALTIME_N:
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_LOCALTIMESTAMP:
        case PG_QUERY__SQLVALUE_FUNCTION_OP__SVFOP_LOCALTIMESTAMP_N: return true;
        default: return Refuse("it asks for the session's identity or settings");
      }
    }
    if (d == &pg_query__a__expr__descriptor) {
      const auto* e = reinterpret_cast<const PgQuery__AExpr*>(m);
      switch (e->kind) {
        case PG_QUERY__A__EXPR__KIND__AEXPR_BETWEEN:
        case PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN:
        case PG_QUERY__A__EXPR__KIND__AEXPR_BETWEEN_SYM:
        case PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN_SYM: return true;
        case PG_QUERY__A__EXPR__KIND__AEXPR_SIMILAR: return Refuse("it matches a regular expression");
        default: return Operator(Names(e->name, e->n_name));
      }
    }
    if (d == &pg_query__sub_link__descriptor) {
      const auto* s = reinterpret_cast<const PgQuery__SubLink*>(m);
      switch (s->sub_link_type) {
        case PG_QUERY__SUB_LINK_TYPE__EXISTS_SUBLINK:
        case PG_QUERY__SUB_LINK_TYPE__EXPR_SUBLINK: return true;
        case PG_QUERY__SUB_LINK_TYPE__ALL_SUBLINK:
        case PG_QUERY__SUB_LINK_TYPE__ANY_SUBLINK:
        case PG_QUERY__SUB_LINK_TYPE__ROWCOMPARE_SUBLINK:
          return s->n_oper_name == 0 || Operator(Names(s->oper_name, s->n_oper_name));
        default: return Refuse("it holds a subquery of another kind than EXISTS, IN, ANY, ALL or a value");
      }
    }
    return true;
  }

  bool Operator(const std::vector<std::string>& names) {
    const std::string name = CatalogName(names);
    if (name.empty() || !Allows(Postgres().operators, name)) return Refuse("it uses the operator " + Dotted(names));
    return true;
  }

  bool Relation(const PgQuery__RangeVar& r) {
    const std::string schema = Text(r.schemaname);
    const std::string table = Text(r.relname);
    if (!Text(r.catalogname).empty()) return Refuse("it names the database " + Text(r.catalogname));
    bool of_policy = false;
    for (const std::string& t : policy_.tables) of_policy = of_policy || SameText(t, table);
    if (!schema.empty()) {
      // A policy without a database reads the connection's own tables, of
      // the schema "public".
      if (policy_.database.empty() ? schema != "public" : !SameText(schema, policy_.database))
        return Refuse("it reads the schema " + schema);
      if (!of_policy) return Refuse("it reads the table " + schema + "." + table);
      return true;
    }
    // Unqualified: a WITH query of the statement in scope, or a table of
    // the connection's own schemas when the policy names no database (the
    // request's temporary table, say).
    for (const std::string& c : ctes_)
      if (c == table) return true;
    if (!of_policy || !policy_.database.empty()) return Refuse("it reads the table " + table);
    return true;
  }

  const TReadPolicy& policy_;
  std::vector<std::string> ctes_;  // the WITH query names in scope
  std::string reason_;
};

}  // namespace

namespace {

std::string Judge(const std::string& utf8_sql, const TReadPolicy& policy) {
  PgQueryProtobufParseResult parsed = pg_query_parse_protobuf(utf8_sql.c_str());
  std::string reason;
  if (parsed.error != nullptr) {
    reason = "it cannot be read: " + Text(parsed.error->message);
  } else {
    PgQuery__ParseResult* tree = pg_query__parse_result__unpack(
        nullptr, parsed.parse_tree.len, reinterpret_cast<const uint8_t*>(parsed.parse_tree.data));
    if (tree == nullptr) {
      reason = "it cannot be read";
    } else {
      Walk walk(policy);
      if (!walk.Statement(*tree)) reason = walk.Reason();
      pg_query__parse_result__free_unpacked(tree, nullptr);
    }
  }
  pg_query_free_protobuf_parse_result(parsed);
  return reason;
}

// Verdicts by the statement's shape: its text with every constant written
// as a parameter ($1, $2... by pg_query_normalize), under one policy. No
// rule of the walk looks at a constant's value (a constant is a node of an
// allowed kind wherever it stands; names, types, operators and relations
// are no constants), so texts of one shape share their verdict. A text
// that holds "$" itself is judged every time: its own parameters would
// read like a constant's. The requests of one kind differ mostly in their
// values, and the walk over the protobuf tree costs several times the
// parse that finds the shape.
class Verdicts {
 public:
  // The memory the verdicts may take: at most this many, of keys no longer
  // than kMaxKeyBytes (a longer text is judged every time), and all keys
  // together within kMaxBytes; past either, the kept verdicts are dropped.
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxKeyBytes = 16 * 1024;
  static constexpr size_t kMaxBytes = 8 * 1024 * 1024;

  static bool Keeps(const std::string& key) { return !key.empty() && key.size() <= kMaxKeyBytes; }

  bool Find(const std::string& key, std::string* reason) SHIFT_EXCLUDES(mutex_) {
    MutexLock<Mutex> lock(mutex_);
    const auto it = verdicts_.find(key);
    if (it == verdicts_.end()) return false;
    *reason = it->second;
    return true;
  }
  void Keep(std::string key, const std::string& reason) SHIFT_EXCLUDES(mutex_) {
    MutexLock<Mutex> lock(mutex_);
    const size_t size = key.size() + reason.size();
    if (verdicts_.size() >= kMaxEntries || bytes_ + size > kMaxBytes) {
      verdicts_.clear();
      bytes_ = 0;
    }
    if (verdicts_.emplace(std::move(key), reason).second) bytes_ += size;
  }

 private:
  Mutex mutex_;
  std::unordered_map<std::string, std::string> verdicts_ SHIFT_GUARDED_BY(mutex_);
  size_t bytes_ SHIFT_GUARDED_BY(mutex_) = 0;
};

Verdicts& SharedVerdicts() {
  static Verdicts verdicts;
  return verdicts;
}

// The key of the statement's shape under `policy`; empty when it has none.
std::string ShapeKey(const std::string& utf8_sql, const TReadPolicy& policy) {
  if (utf8_sql.find('$') != std::string::npos) return {};
  PgQueryNormalizeResult normalized = pg_query_normalize(utf8_sql.c_str());
  std::string key;
  if (normalized.error == nullptr && normalized.normalized_query != nullptr) {
    // The policy first, each name ended by a byte no name holds.
    key = policy.database;
    key.push_back('\0');
    for (const std::string& table : policy.tables) key.append(table).push_back('\0');
    key.push_back('\1');
    key += normalized.normalized_query;
  }
  pg_query_free_normalize_result(normalized);
  return key;
}

}  // namespace

std::string PostgresViolation(const std::string& utf8_sql, const TReadPolicy& policy) {
  const std::string key = SHIFT_FAST(KeptVerdicts) ? ShapeKey(utf8_sql, policy) : std::string();
  std::string reason;
  const bool kept = Verdicts::Keeps(key);
  if (kept && SharedVerdicts().Find(key, &reason)) return reason;
  reason = Judge(utf8_sql, policy);
  if (kept) SharedVerdicts().Keep(key, reason);
  return reason;
}

}  // namespace shift::db::policy
