// Reads PyTorch checkpoints; see clip_tensors.hpp for what is accepted.
#include <fmt/format.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>

#include "visual/clip_tensors.hpp"

namespace clip {

namespace {

// Turns a zipped checkpoint into a list of named tensors that own their bytes. The zip's index is
// a pickle stream, which a small stack machine interprets into a tree of values without importing
// or running anything the stream names. The tree's root must be a dictionary of tensors, each
// naming a storage, an element offset, a shape and strides. A first pass over that dictionary
// checks the entries and counts the users of each storage; a second reads storages on demand,
// copies each view out and drops a storage after its last user. The values must outlive both
// passes, so the interpreter object stays alive until the copying ends. Failures travel as texts,
// including running out of memory.
struct Value;
using Ref = std::shared_ptr<Value>;

// What the pickle machine can hold. Lists and dicts are shared through the
// memo, so they live behind shared pointers.
struct Value {
  // The kind decides which of the fields below mean anything; the others keep their defaults. Code
  // that reads a value built from the stream checks its kind first, since the stream can put any
  // value in any position.
  enum class Kind { None, Bool, Int, Float, Str, Tuple, List, Dict, Global, Storage, Tensor };
  Kind kind = Kind::None;
  // Shared by four kinds: the number of an Int, 0 or 1 for a Bool, the element count of a Storage,
  // and the offset of a Tensor into its storage, counted in elements and not in bytes.
  int64_t i = 0;
  double f = 0;
  std::string s;                           // Str; Global "module name"; Storage key
  std::string dtype;                       // Storage, Tensor
  std::vector<Ref> items;                  // Tuple, List; Tensor: its storage
  std::vector<std::pair<Ref, Ref>> pairs;  // Dict, in insertion order
  std::vector<int64_t> shape, stride;      // Tensor
};

// The storage classes a state_dict names, by their safetensors type.
std::optional<std::string> storage_dtype(std::string_view global) {
  // This table is also the allow list for storage names: global() refuses a storage class that is
  // missing here. A new row needs a width in dtype_bytes too, because materialize divides by it.
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"torch FloatStorage", "F32"}, {"torch HalfStorage", "F16"},  {"torch BFloat16Storage", "BF16"},
      {"torch DoubleStorage", "F64"}, {"torch LongStorage", "I64"},  {"torch IntStorage", "I32"},
      {"torch ShortStorage", "I16"}, {"torch CharStorage", "I8"},   {"torch ByteStorage", "U8"},
      {"torch BoolStorage", "BOOL"},
  };
  for (auto [name, dtype] : kTable)
    if (name == global) return std::string(dtype);
  // No match is an ordinary answer, which callers turn into an error naming the global.
  return std::nullopt;
}

// Interprets one pickle stream, once. Values refer to each other through shared pointers and may
// form cycles, so reference counts alone would not free them; the object keeps a list of what it
// made and breaks the links itself. A tree returned by run() is therefore usable only while this
// object lives.
class Unpickler {
 public:
  // Keeps a view and no copy, so the bytes must stay in place while run() works. Texts are copied
  // into values as they are read.
  explicit Unpickler(std::string_view data) : data_(data) {}
  // A copy would share the values, and the first destructor to run would empty them under the
  // other.
  Unpickler(const Unpickler&) = delete;
  Unpickler& operator=(const Unpickler&) = delete;
  // Every value loses its links before any is freed: a crafted index can nest
  // values a million deep, or make a list hold itself, and freeing such a
  // chain link by link would recurse past the stack.
  ~Unpickler() {
    for (auto& v : all_) {
      v->items.clear();
      v->pairs.clear();
    }
  }

  // Reads one opcode at a time; step() consumes its arguments, so pos_ rests on the next opcode
  // when it returns. The loop ends at STOP, at the end of the data or at the first failing step,
  // and no attempt is made to resume after an error.
  std::expected<Ref, std::string> run() {
    while (true) {
      if (pos_ >= data_.size()) return fail("stream ends before STOP");
      uint8_t op = static_cast<uint8_t>(data_[pos_++]);
      if (op == '.') {
        // A well-formed stream leaves exactly its result. Zero values would make back() invalid,
        // and extra ones mean that the stream was not built as expected.
        if (stack_.size() != 1) return fail("STOP with a stack of {} values", stack_.size());
        return stack_.back();
      }
      if (!step(op)) return std::unexpected(error_);
    }
  }

 private:
  template <class... A>
  std::unexpected<std::string> fail(fmt::format_string<A...> f, A&&... a) {
    return std::unexpected("pickle: " + fmt::format(f, std::forward<A>(a)...));
  }
  // Stores the message and answers false, so that an opcode can be written as a chain of && whose
  // first failure stops it. run() then turns error_ into its result.
  bool bad(std::string what) {
    error_ = "pickle: " + what;
    return false;
  }

  bool take(size_t n, std::string_view& out) {
    // Compared by subtraction because n can be any 64-bit length from the stream: pos_ + n could
    // wrap round and pass, while pos_ never exceeds the size, so the difference cannot wrap.
    if (n > data_.size() - pos_) return bad("stream ends inside an argument");
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool uint_le(size_t n, uint64_t& out) {
    std::string_view b;
    if (!take(n, b)) return false;
    out = 0;
    // Goes from the last byte to the first, as the lowest byte comes first in the stream: bytes 01
    // 02 give 2, then 2 * 256 + 1 = 513. Works for n up to 8 and does not depend on the host's
    // byte order.
    for (size_t k = n; k-- > 0;) out = (out << 8) | static_cast<uint8_t>(b[k]);
    return true;
  }
  bool line(std::string& out) {
    size_t end = data_.find('\n', pos_);
    if (end == std::string_view::npos) return bad("stream ends inside a line");
    out.assign(data_.substr(pos_, end - pos_));
    // Skips the newline, which is not part of the text handed out.
    pos_ = end + 1;
    return true;
  }

  bool push(Ref v) {
    stack_.push_back(std::move(v));
    return true;
  }
  bool pop(Ref& out) {
    // Values at or below the last mark belong to an enclosing construct and count as absent. This
    // also keeps the stack from shrinking below a mark, on which pop_mark relies for its range.
    if (stack_.size() <= floor()) return bad("pop from an empty stack");
    out = std::move(stack_.back());
    stack_.pop_back();
    return true;
  }
  // The stack size at the innermost open mark, or 0 without one; pop, top and put treat it as the
  // bottom of the stack.
  size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  // The values above the last mark, which is removed.
  bool pop_mark(std::vector<Ref>& out) {
    if (marks_.empty()) return bad("no mark on the stack");
    size_t m = marks_.back();
    marks_.pop_back();
    // Moves the values out in stream order, leaving empty pointers behind that the resize removes.
    // With five values and a mark at 2, the last three are handed out and two remain. Nothing
    // above the mark gives an empty list, which is valid.
    out.assign(std::make_move_iterator(stack_.begin() + static_cast<ptrdiff_t>(m)),
               std::make_move_iterator(stack_.end()));
    stack_.resize(m);
    return true;
  }
  bool top(Value::Kind kind, Ref& out, std::string_view op) {
    if (stack_.size() <= floor()) return bad(fmt::format("{} on an empty stack", op));
    // Looks without popping: the container stays on the stack, so that further items can be added
    // to it.
    out = stack_.back();
    if (out->kind != kind) return bad(fmt::format("{} on a value of the wrong kind", op));
    return true;
  }

  bool put(uint64_t key) {
    if (stack_.size() <= floor()) return bad("memo put from an empty stack");
    // Stores the pointer and not a copy, so a list or dictionary put here while still empty shows
    // its later items to whoever gets it. An existing key is overwritten.
    memo_[key] = stack_.back();
    return true;
  }
  bool get(uint64_t key) {
    auto it = memo_.find(key);
    if (it == memo_.end()) return bad(fmt::format("memo key {} not set", key));
    return push(it->second);
  }

  bool global(std::string name) {
    // The gate for names from the stream. A global is kept as a text and compared in reduce() and
    // persistent(); no module is looked up. Module and name are joined by one space, which the
    // texts compared here must match.
    if (name != "collections OrderedDict" && name != "torch._utils _rebuild_tensor_v2" && !storage_dtype(name))
      return bad(fmt::format("global {} is not allowed", name));
    auto g = make(Value::Kind::Global);
    g->s = std::move(name);
    return push(std::move(g));
  }

  bool tuple_of(std::vector<Ref> items) {
    auto t = make(Value::Kind::Tuple);
    t->items = std::move(items);
    return push(std::move(t));
  }

  bool text(std::string_view s) {
    auto v = make(Value::Kind::Str);
    v->s.assign(s);
    return push(std::move(v));
  }

  bool integer(int64_t i) {
    auto v = make(Value::Kind::Int);
    v->i = i;
    return push(std::move(v));
  }

  // A Bool does not count, although it uses the same field.
  static bool is_int(const Ref& v) { return v && (v->kind == Value::Kind::Int); }

  // ('storage', StorageClass, key, location, numel)
  bool persistent(const Ref& pid) {
    if (pid->kind != Value::Kind::Tuple || pid->items.size() != 5) return bad("persistent id is not a storage");
    const auto& it = pid->items;
    if (it[0]->kind != Value::Kind::Str || it[0]->s != "storage" || it[1]->kind != Value::Kind::Global ||
        it[2]->kind != Value::Kind::Str || !is_int(it[4]))
      return bad("persistent id is not a storage");
    auto dtype = storage_dtype(it[1]->s);
    if (!dtype) return bad(fmt::format("{} is not a storage type", it[1]->s));
    // The key becomes part of an archive entry name: digits only.
    if (it[2]->s.empty() || it[2]->s.find_first_not_of("0123456789") != std::string::npos)
      return bad("storage key is not a number");
    if (it[4]->i < 0) return bad("storage size is negative");
    auto s = make(Value::Kind::Storage);
    s->s = it[2]->s;
    s->dtype = *dtype;
    // The claimed element count, not yet compared with the archive; materialize does that once the
    // bytes are there. The location, the fourth item, is ignored because the data always goes to
    // host memory.
    s->i = it[4]->i;
    return push(std::move(s));
  }

  // Accepts a tuple of Ints and nothing else; an empty tuple is fine and describes a scalar's
  // shape. On failure `out` may be partly filled, which is harmless as the caller abandons the
  // tensor.
  static bool int_list(const Ref& v, std::vector<int64_t>& out) {
    if (v->kind != Value::Kind::Tuple) return false;
    out.clear();
    for (const auto& x : v->items) {
      if (!is_int(x)) return false;
      out.push_back(x->i);
    }
    return true;
  }

  bool reduce(const Ref& callable, const Ref& args) {
    if (callable->kind != Value::Kind::Global || args->kind != Value::Kind::Tuple)
      return bad("REDUCE on something that is not a known global");
    if (callable->s == "collections OrderedDict") {
      // An ordered dictionary starts empty and is filled by later SETITEM or SETITEMS opcodes;
      // initial items given as arguments are refused instead of being lost.
      if (!args->items.empty()) return bad("OrderedDict with arguments");
      return push(make(Value::Kind::Dict));
    }
    if (callable->s != "torch._utils _rebuild_tensor_v2") return bad(fmt::format("{} cannot be called", callable->s));
    // (storage, offset, size, stride, requires_grad, hooks[, metadata])
    const auto& a = args->items;
    auto t = make(Value::Kind::Tensor);
    // int_list writes straight into the new tensor. The lengths are compared last because they
    // exist only after both lists are read; materialize indexes the two side by side. Arguments
    // after the fourth do not affect the bytes and are not looked at.
    if (a.size() < 4 || a[0]->kind != Value::Kind::Storage || !is_int(a[1]) || !int_list(a[2], t->shape) ||
        !int_list(a[3], t->stride) || t->shape.size() != t->stride.size())
      return bad("malformed tensor arguments");
    // Shares the Storage value, whose key later tells read_all which archive entry to read.
    // Tensors viewing one storage carry the same key.
    t->items.push_back(a[0]);
    t->dtype = a[0]->dtype;
    t->i = a[1]->i;
    return push(std::move(t));
  }

  // Executes one opcode. Operands come off the stack in reverse, so the last one pushed goes to x
  // or w and the deepest to v. False means that error_ is set; the stack may then be half changed,
  // so interpretation must not go on.
  bool step(uint8_t op) {
    uint64_t n = 0;
    std::string_view b;
    Ref v, w, x;
    std::vector<Ref> items;
    switch (op) {
      case 0x80:  // PROTO
        if (!uint_le(1, n)) return false;
        if (n > 5) return bad(fmt::format("protocol {} is not supported", n));
        return true;
      case 0x95:  // FRAME: a length hint only
        // The eight bytes must be consumed even though their value is unused, or they would be
        // taken for opcodes.
        return uint_le(8, n);
      case 'c': {  // GLOBAL "module\nname\n"
        std::string module, name;
        if (!line(module) || !line(name)) return false;
        return global(module + " " + name);
      }
      case 0x93: {  // STACK_GLOBAL
        if (!pop(w) || !pop(v)) return false;
        if (v->kind != Value::Kind::Str || w->kind != Value::Kind::Str) return bad("STACK_GLOBAL without two texts");
        return global(v->s + " " + w->s);
      }
      case 'Q':  // BINPERSID
        return pop(v) && persistent(v);
      case 'R':  // REDUCE
        return pop(w) && pop(v) && reduce(v, w);
      case 'b':  // BUILD: object state (the state_dict's _metadata) is not needed
        if (!pop(w) || !pop(v)) return false;
        // Puts the object back without its state, so the stack has the same height as after a real
        // BUILD.
        return push(v);
      case '(':  // MARK
        marks_.push_back(stack_.size());
        return true;
      case ')':
        return tuple_of({});
      case 't':
        return pop_mark(items) && tuple_of(std::move(items));
      case 0x85:
        return pop(v) && tuple_of({v});
      case 0x86:
        return pop(w) && pop(v) && tuple_of({v, w});
      case 0x87:
        return pop(x) && pop(w) && pop(v) && tuple_of({v, w, x});
      case '}':
        return push(make(Value::Kind::Dict));
      case ']':
        return push(make(Value::Kind::List));
      case 'd':
      case 'l': {
        if (!pop_mark(items)) return false;
        auto c = make(op == 'd' ? Value::Kind::Dict : Value::Kind::List);
        if (op == 'l') {
          c->items = std::move(items);
        } else {
          if (items.size() % 2) return bad("DICT with an odd number of values");
          for (size_t k = 0; k < items.size(); k += 2) c->pairs.emplace_back(items[k], items[k + 1]);
        }
        return push(std::move(c));
      }
      case 's':  // SETITEM
        if (!pop(w) || !pop(v) || !top(Value::Kind::Dict, x, "SETITEM")) return false;
        x->pairs.emplace_back(v, w);
        return true;
      case 'u':  // SETITEMS
        // The mark goes first: until it is removed, the dictionary lies below the floor and top()
        // would not see it. Pairs are appended without looking for an equal key, so a repeated key
        // stays as two entries.
        if (!pop_mark(items) || !top(Value::Kind::Dict, x, "SETITEMS")) return false;
        if (items.size() % 2) return bad("SETITEMS with an odd number of values");
        for (size_t k = 0; k < items.size(); k += 2) x->pairs.emplace_back(items[k], items[k + 1]);
        return true;
      case 'a':  // APPEND
        if (!pop(v) || !top(Value::Kind::List, x, "APPEND")) return false;
        x->items.push_back(v);
        return true;
      case 'e':  // APPENDS
        if (!pop_mark(items) || !top(Value::Kind::List, x, "APPENDS")) return false;
        for (auto& it : items) x->items.push_back(std::move(it));
        return true;
      case 'q':  // BINPUT
        return uint_le(1, n) && put(n);
      case 'r':  // LONG_BINPUT
        return uint_le(4, n) && put(n);
      case 0x94:  // MEMOIZE
        // This opcode carries no key: the number of entries so far is the next one, so the first
        // goes to 0, the second to 1.
        return put(memo_.size());
      case 'p': {  // PUT
        std::string t;
        if (!line(t)) return false;
        return put(std::strtoull(t.c_str(), nullptr, 10));
      }
      case 'h':  // BINGET
        return uint_le(1, n) && get(n);
      case 'j':  // LONG_BINGET
        return uint_le(4, n) && get(n);
      case 'g': {  // GET
        std::string t;
        if (!line(t)) return false;
        return get(std::strtoull(t.c_str(), nullptr, 10));
      }
      case 'K':  // BININT1
        return uint_le(1, n) && integer(static_cast<int64_t>(n));
      case 'M':  // BININT2
        return uint_le(2, n) && integer(static_cast<int64_t>(n));
      case 'J':  // BININT: signed 32-bit
        // The step through 32 bits restores the sign: FF FF FF FF is read as 4294967295 and
        // becomes -1, where a direct widening would keep the large positive number.
        return uint_le(4, n) && integer(static_cast<int32_t>(static_cast<uint32_t>(n)));
      case 0x8a: {  // LONG1: little-endian two's complement of n bytes
        if (!uint_le(1, n)) return false;
        if (n > 8) return bad("integer wider than 64 bits");
        if (!take(n, b)) return false;
        uint64_t u = 0;
        for (size_t k = n; k-- > 0;) u = (u << 8) | static_cast<uint8_t>(b[k]);
        // Extends the sign when fewer than eight bytes came: the single byte FF gives 255, its top
        // bit is set, and filling the bits from 8 up yields -1. Eight bytes are full already, and
        // shifting by 64 would be undefined; zero bytes mean 0.
        if (n > 0 && n < 8 && (static_cast<uint8_t>(b[n - 1]) & 0x80)) u |= ~uint64_t{0} << (8 * n);
        return integer(static_cast<int64_t>(u));
      }
      case 'I': {  // INT: decimal text, or 00/01 for booleans
        std::string t;
        if (!line(t)) return false;
        if (t == "00" || t == "01") {
          auto bv = make(Value::Kind::Bool);
          bv->i = t == "01";
          return push(std::move(bv));
        }
        char* end = nullptr;
        // strtoll reports overflow through errno but does not clear it on success, so an old value
        // would look like a failure.
        errno = 0;
        long long i = std::strtoll(t.c_str(), &end, 10);
        if (t.empty() || *end != '\0' || errno) return bad("INT is not a number");
        return integer(i);
      }
      case 'G': {  // BINFLOAT: big-endian double
        if (!take(8, b)) return false;
        uint64_t u = 0;
        for (char c : b) u = (u << 8) | static_cast<uint8_t>(c);
        auto fv = make(Value::Kind::Float);
        // Copies the bit pattern; converting u would give its numeric value instead.
        std::memcpy(&fv->f, &u, 8);
        return push(std::move(fv));
      }
      case 0x8c:  // SHORT_BINUNICODE
      case 'U':   // SHORT_BINSTRING
        return uint_le(1, n) && take(n, b) && text(b);
      case 'X':  // BINUNICODE
      case 'T':  // BINSTRING
        return uint_le(4, n) && take(n, b) && text(b);
      case 0x8d:  // BINUNICODE8
        return uint_le(8, n) && take(n, b) && text(b);
      case 0x88:
      case 0x89: {
        auto bv = make(Value::Kind::Bool);
        bv->i = op == 0x88;
        return push(std::move(bv));
      }
      case 'N':
        return push(make(Value::Kind::None));
      default:
        // The opcode byte has been consumed, hence the minus one to report its own position.
        return bad(fmt::format("opcode 0x{:02x} at byte {} is not supported", op, pos_ - 1));
    }
  }

  // The one place where values are created. Registering each in all_ is what lets the destructor
  // cut its links; a value made elsewhere could keep a cycle alive or recurse deeply when freed.
  Ref make(Value::Kind k) {
    auto v = std::make_shared<Value>();
    v->kind = k;
    all_.push_back(v);
    return v;
  }

  std::string_view data_;
  // Keeps values alive even after the stack and memo let go of them.
  std::vector<Ref> all_;
  size_t pos_ = 0;
  std::vector<Ref> stack_;
  // Each entry is the stack size at the moment of a MARK, so the values above it are those at that
  // index and beyond.
  std::vector<size_t> marks_;
  std::unordered_map<uint64_t, Ref> memo_;
  std::string error_;
};

// Closes the archive on each way out of read_all. Discarding suits a read-only use, as there are
// no changes to write.
struct Archive {
  zip_t* z = nullptr;
  ~Archive() {
    if (z) zip_discard(z);
  }
};

// A whole entry, its size checked against the archive's directory before the
// buffer is made and against what was read after.
std::expected<std::string, std::string> read_entry(zip_t* z, zip_int64_t index, uint64_t limit) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return std::unexpected(zip_strerror(z));
  // Checked before the buffer is allocated, since the size is just a claim of the archive's
  // directory.
  if (st.size > limit) return std::unexpected(fmt::format("entry of {} bytes is too large", st.size));
  // Deflate cannot expand past about 1032 to 1: a larger claim is a damaged or
  // hostile directory, refused before its buffer is made.
  if (!(st.valid & ZIP_STAT_COMP_SIZE) || st.size > st.comp_size * 1032 + 1024)
    return std::unexpected(fmt::format("entry claims {} bytes from {} stored", st.size, st.comp_size));
  zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
  if (!f) return std::unexpected(zip_strerror(z));
  std::string out(st.size, '\0');
  zip_int64_t got = zip_fread(f, out.data(), st.size);
  // The text is copied out before the file handle is closed, because the handle owns it.
  std::string err = got < 0 ? zip_file_strerror(f) : "";
  zip_fclose(f);
  if (got < 0) return std::unexpected(err);
  if (static_cast<uint64_t>(got) != st.size) return std::unexpected("entry is shorter than its directory says");
  return out;
}

// Copies a strided view out of its storage, after checking that every element
// it reaches lies inside the storage.
std::expected<HostTensor, std::string> materialize(const Value& t, const std::string& storage) {
  // Not zero here: the type came from storage_dtype, whose names all have a width.
  size_t unit = dtype_bytes(t.dtype);
  const Value& st = *t.items[0];
  // Divides the byte count instead of multiplying the claimed one, which could overflow. From here
  // on, staying below st.i elements means staying inside the buffer.
  if (static_cast<uint64_t>(st.i) > storage.size() / unit)
    return std::unexpected(fmt::format("storage {} holds {} bytes, not {} elements", st.s, storage.size(), st.i));
  uint64_t elements = static_cast<uint64_t>(st.i);
  if (t.i < 0) return std::unexpected("negative storage offset");
  uint64_t count = 1;
  uint64_t last = static_cast<uint64_t>(t.i);  // highest element index reached
  for (size_t d = 0; d < t.shape.size(); ++d) {
    if (t.shape[d] < 0 || t.stride[d] < 0) return std::unexpected("negative size or stride");
    uint64_t dim = static_cast<uint64_t>(t.shape[d]);
    if (dim == 0) {
      // One zero dimension empties the tensor. The loop goes on so that the remaining dimensions
      // are still checked for negative values.
      count = 0;
      continue;
    }
    // Tested before multiplying, so count cannot overflow and the output never has more elements
    // than the storage. A view that repeats elements through a zero stride is refused when it
    // would grow beyond that.
    if (count > elements / dim) return std::unexpected("shape larger than its storage");
    count *= dim;
    uint64_t reach = 0;
    // The furthest element is the offset plus (size - 1) * stride over the dimensions. Shape 2 × 3
    // with strides 3 and 1 at offset 0 reaches 3 + 2 = 5, so it needs six elements.
    if (__builtin_mul_overflow(dim - 1, static_cast<uint64_t>(t.stride[d]), &reach) ||
        __builtin_add_overflow(last, reach, &last))
      return std::unexpected("strides reach past its storage");
  }
  HostTensor out;
  out.dtype = t.dtype;
  out.shape = t.shape;
  // Returns before the bounds check, as a tensor without elements reads nothing; its shape is
  // kept.
  if (count == 0) return out;
  if (last >= elements)
    return std::unexpected(fmt::format("view reaches element {} of a storage of {}", last, elements));
  out.data.resize(count * unit);
  const char* src = storage.data();
  std::byte* dst = out.data.data();
  size_t rank = t.shape.size();
  std::vector<int64_t> at(rank, 0);
  // The innermost contiguous run is copied at once.
  size_t run = 1;
  // Dimensions from `inner` on are covered by one run. Shape 2 × 3 with strides 3, 1 matches 1,
  // then 3, and is copied in one go. Its transpose, 3 × 2 with strides 1, 3, fails at once and
  // copies single elements 0, 3, 1, 4, 2, 5.
  size_t inner = rank;
  int64_t expect = 1;
  while (inner > 0 && t.stride[inner - 1] == expect) {
    run *= static_cast<size_t>(t.shape[inner - 1]);
    expect *= t.shape[inner - 1];
    --inner;
  }
  for (size_t done = 0; done < count; done += run) {
    uint64_t index = static_cast<uint64_t>(t.i);
    for (size_t d = 0; d < inner; ++d) index += static_cast<uint64_t>(at[d] * t.stride[d]);
    std::memcpy(dst + done * unit, src + index * unit, run * unit);
    // Counts up like an odometer: the last outer dimension moves fastest, and one that is full
    // returns to 0 and carries to its left. This gives the output row-major order whatever the
    // strides were.
    for (size_t d = inner; d-- > 0;) {
      if (++at[d] < t.shape[d]) break;
      at[d] = 0;
    }
  }
  return out;
}

}  // namespace

// Bytes per element, or 0 for an unknown name, which a caller must handle before dividing by it.
size_t dtype_bytes(std::string_view dtype) {
  if (dtype == "F64" || dtype == "I64") return 8;
  if (dtype == "F32" || dtype == "I32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL") return 1;
  return 0;
}

namespace {

// Does the whole job with the archive open. The result is complete or an error: a single bad
// tensor discards those already copied.
std::expected<std::vector<NamedTensor>, std::string> read_all(const std::filesystem::path& path) {
  int code = 0;
  Archive ar;
  ar.z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!ar.z) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = fmt::format("{}: {}", path.string(), zip_error_strerror(&e));
    zip_error_fini(&e);
    return std::unexpected(text);
  }
  // The index is "{folder}/data.pkl"; the folder's name varies with the
  // writer's version and file name.
  std::string prefix;
  zip_int64_t pkl = -1;
  zip_int64_t entries = zip_get_num_entries(ar.z, 0);
  for (zip_int64_t k = 0; k < entries; ++k) {
    const char* name = zip_get_name(ar.z, static_cast<zip_uint64_t>(k), 0);
    std::string_view n = name ? name : "";
    // Accepts the index at the top level or exactly one folder down: in "archive/data.pkl" the
    // first slash is at 7, which is 16 - 9. Cutting off the eight characters of "data.pkl" leaves
    // the prefix "archive/", or an empty one at top level.
    if (n == "data.pkl" || (n.ends_with("/data.pkl") && n.find('/') == n.size() - 9)) {
      pkl = k;
      prefix = std::string(n.substr(0, n.size() - 8));
      break;
    }
  }
  if (pkl < 0) return std::unexpected("no data.pkl in the archive");
  // An index is a few hundred kilobytes; a larger one is not a state_dict's.
  auto index = read_entry(ar.z, pkl, 256u << 20);
  if (!index) return std::unexpected("data.pkl: " + index.error());
  Unpickler unpickler(*index);  // owns every value until the tensors are copied
  auto root = unpickler.run();
  if (!root) return std::unexpected(root.error());
  if ((*root)->kind != Value::Kind::Dict) return std::unexpected("pickle: the index is not a dictionary");

  // How many tensors still need each storage, so that a storage is dropped as
  // soon as its last view is copied (the full model is 600 MB of storages).
  std::unordered_map<std::string, size_t> users;
  // The whole index is validated before any storage is read, so a wrong entry fails early; the
  // second loop relies on these kinds without testing again.
  for (const auto& [k, v] : (*root)->pairs) {
    if (k->kind != Value::Kind::Str) return std::unexpected("pickle: a key is not a text");
    if (v->kind != Value::Kind::Tensor) return std::unexpected(fmt::format("tensor {}: not a tensor", k->s));
    ++users[v->items[0]->s];
  }
  std::unordered_map<std::string, std::string> storages;
  std::vector<NamedTensor> out;
  out.reserve((*root)->pairs.size());
  for (const auto& [k, v] : (*root)->pairs) {
    const std::string& key = v->items[0]->s;
    auto it = storages.find(key);
    if (it == storages.end()) {
      std::string entry = prefix + "data/" + key;
      zip_int64_t at = zip_name_locate(ar.z, entry.c_str(), 0);
      if (at < 0) return std::unexpected(fmt::format("tensor {}: no storage entry {}", k->s, entry));
      // No fixed limit, as storages are legitimately large; read_entry still ties the claimed size
      // to the stored one.
      auto bytes = read_entry(ar.z, at, UINT64_MAX);
      if (!bytes) return std::unexpected(fmt::format("tensor {}: {}: {}", k->s, entry, bytes.error()));
      it = storages.emplace(key, std::move(*bytes)).first;
    }
    auto t = materialize(*v, it->second);
    if (!t) return std::unexpected(fmt::format("tensor {}: {}", k->s, t.error()));
    // Comes after the copy, because materialize reads from this buffer. With two tensors on one
    // storage the count goes 2, 1, 0: the entry is read once and freed after the second.
    if (--users[key] == 0) storages.erase(it);
    out.push_back({k->s, std::move(*t)});
  }
  return out;
}

}  // namespace

// Sizes come from the file, so a failed allocation is reported like other unreadable input.
// Unwinding has closed the archive and freed the partial tensors by the time the handler runs.
std::expected<std::vector<NamedTensor>, std::string> read_checkpoint(const std::filesystem::path& path) {
  try {
    return read_all(path);
  } catch (const std::bad_alloc&) {
    return std::unexpected("not enough memory for the checkpoint's tensors");
  }
}

}  // namespace clip
