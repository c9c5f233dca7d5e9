// The translator's driver: command line, file names, start-up, the report
// of the one error, and writing the module file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/pstr/pstr.h"
#include "translator/trv.h"

namespace {

// A single write() may take just part of the text, so the loop goes on from the byte after the
// last one accepted. A return of 0 counts as failure, which keeps the loop from spinning; an empty
// string succeeds without a call.
TrvCode write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// With a capture string nothing reaches descriptor 1, so a caller of trv_run() can collect the
// banner and the messages in memory.
void to_stdout(std::string* capture, const std::string& s) {
  if (capture) {
    *capture += s;
  } else {
    write_all(1, s);
  }
}

// Option -f takes a 16-bit decimal number (overflow wraps).
bool read_int16(const std::string& s, uint16_t* value) {
  PBuf text(std::string_view(s).substr(0, PSTR_MAX));
  int16_t v = pstr_to_int(text.data);
  if (number_error) return false;
  *value = static_cast<uint16_t>(v);
  return true;
}

// Index of the first character after the last separator: "c:lib\a.e" gives 6, a bare "a.e" gives
// 0, and a path ending in a separator gives its length.
size_t name_start(const std::string& name) {
  size_t p = name.find_last_of("/\\:");
  return p == std::string::npos ? 0 : p + 1;
}

// The search starts at the file name, so the dots of "../src/main" do not count as an extension.
bool has_extension(const std::string& name) {
  return name.find('.', name_start(name)) != std::string::npos;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string position_block(const Translator& t) {
  return "\r\nfilename=" + t.err_file_name + "\r\nline= " + std::to_string(t.err_line) +
         "\r\ncol= " + std::to_string(t.err_col) + "\r\n";
}

// Writes the report of the error in t.error.
void report(Translator& t, ErrOut& err, std::string* capture) {
  std::string text;
  // The result is a set of bits: bit 1 asks for the source line with its caret as well as the
  // position block, bit 2 for the position block alone.
  unsigned present = trv_message_text(t.error, t.error_arg, &text);
  if (t.have_position) {
    if ((present & 1) && t.error != E_OPEN_INCLUDE && t.error != E_IF_OPEN) {
      text += "\r\n";
      text += t.err_line_text;
      text += "\r\n";
      // Columns count from 1, so column 5 puts four blanks before the caret.
      text += std::string(t.err_col > 0 ? t.err_col - 1 : 0, ' ');
      text += "^";
    }
    if (present & 3) text += position_block(t);
  }
  if (err.write(text) != 0) {
    // The error file failed, so err is turned back to standard output and the message about that
    // file goes there.
    err.fd = 1;
    err.pending = false;
    std::string e;
    trv_message_text(E_ERRFILE, "", &e);
    to_stdout(capture, e);
  }
}

// Arguments are taken strictly left to right and the first bad one ends the scan. Since -e fills
// in err at once, an error in a later argument is already reported to that file.
TrvCode process_options(Translator& t, const std::vector<std::string>& args, ErrOut& err) {
  Options& o = t.opt;
  const char* ext = std::getenv("TORVEEXT");
  if (ext) o.src_ext = std::string(ext).substr(0, 9);
  bool have_input = false, have_output = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (!a.empty() && a[0] == '-') {
      // One letter decides, so "-quiet" means the same as "-q"; a lone "-" gives 0 and falls to
      // the default case.
      char letter = a.size() > 1 ? static_cast<char>(std::tolower(static_cast<unsigned char>(a[1]))) : 0;
      switch (letter) {
        case 'd': {
          // "-dMy_Flag=3" defines my-flag as "3"; without "=" the value is empty.
          std::string rest = a.substr(2);
          size_t eq = rest.find('=');
          std::string name = lower(rest.substr(0, eq));
          for (char& c : name)
            if (c == '_') c = '-';
          if (name.empty()) return E_INVALID_OPTION;
          std::string value = eq == std::string::npos ? "" : rest.substr(eq + 1);
          if (value.size() > TRV_MAX_TEXT) value.resize(TRV_MAX_TEXT);
          if (TrvCode rc = define_constant(t, name, value)) return rc;
          break;
        }
        case 'e':
          if (i + 1 >= args.size()) return E_ERRFILE;
          err.file = args[++i];
          // This just notes the name; ErrOut::write() creates the file at its first text.
          err.pending = true;
          o.has_err_file = true;
          break;
        case 'f': {
          uint16_t v;
          // The next argument is checked before i moves past it. "28" is refused and "29" is the
          // lowest value accepted.
          if (i + 1 >= args.size() || !read_int16(args[i + 1], &v) || v <= 28) return E_INVALID_OPTION;
          i++;
          o.search = v;
          break;
        }
        case 'q': o.quiet = true; break;
        case 'w': o.wait = true; break;
        default: return E_INVALID_OPTION;
      }
      continue;
    }
    if (!have_input) {
      o.input = a;
      have_input = true;
    } else if (!have_output) {
      o.output = a;
      have_output = true;
    } else {
      return E_EXTRA_PARAMS;
    }
  }
  return 0;
}

// The source name has to be completed first because the output name is built from it. With src_ext
// ".e", "src/a.b" already has an extension and gives "src/a.ex", while "main" becomes "main.e" and
// then "main.ex".
TrvCode derive_names(Options& o) {
  std::string out_ext = o.src_ext + "x";
  if (!has_extension(o.input)) o.input += o.src_ext;
  if (o.output.empty()) {
    size_t dot = o.input.find('.', name_start(o.input));
    size_t last = o.input.rfind('.');
    if (dot != std::string::npos && last != std::string::npos && last >= name_start(o.input))
      o.output = o.input.substr(0, last) + out_ext;
    else
      o.output = o.input + out_ext;
  } else if (!has_extension(o.output)) {
    o.output += out_ext;
  }
  std::string low = lower(o.output);
  size_t last = low.rfind('.');
  // Case is ignored, and the last extension may go on after out_ext: with ".ex" both "A.EX" and
  // "a.exe" pass, "a.bin" does not.
  if (last == std::string::npos || low.find(lower(out_ext), last) == std::string::npos) return E_EXPECT_EX;
  return 0;
}

TrvCode write_module(Translator& t) {
  std::vector<uint8_t> bytes;
  // The bytes are built before the file is opened, so a failure here leaves an existing output
  // file as it was.
  if (TrvCode rc = module_bytes(t, &bytes)) return rc;
  int fd = ::open(t.opt.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    t.error = E_CREATE_OUTPUT;
    t.error_arg = t.opt.output;
    t.have_position = false;
    return t.error;
  }
  std::string s(bytes.begin(), bytes.end());
  TrvCode rc = write_all(fd, s);
  // Some write errors show up only at close, so its result counts too.
  if (::close(fd) != 0) rc = -1;
  if (rc) {
    t.error = E_WRITE_OUTPUT;
    t.error_arg = t.opt.output;
    t.have_position = false;
    return t.error;
  }
  return 0;
}

// The names are in the form option -d produces, lower case with hyphens, so "-d__NT__=1" refers to
// "--nt--".
const char* const predefined_constants[][2] = {
    {"--pcdos--", "1"}, {"--xenix--", "0"}, {"--unix--", "0"}, {"--nt--", "0"},
    {"--os2386--", "0"}, {"--sunos--", "0"}, {"--hpunix--", "0"}, {"--munix--", "0"},
    {"--sgunix--", "0"}, {"--epix--", "0"}, {"--aix--", "0"}, {"--textapp--", "1"},
    {"--version--", "2300"},
};

}  // namespace

TrvCode ErrOut::write(const std::string& raw) {
  // Lines end in CR LF; a line feed that starts a text gets its CR too.
  std::string text = !raw.empty() && raw[0] == '\n' ? "\r" + raw : raw;
  if (pending) {
    // Cleared before the attempt, so a failed open is not tried again by the next write.
    pending = false;
    int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f < 0) return E_ERRFILE;
    fd = f;
  }
  if (fd != 1) return write_all(fd, text) ? E_ERRFILE : 0;
  to_stdout(capture, text);
  return 0;
}

int trv_run(const std::vector<std::string>& args, std::string* capture, bool* wants_key) {
  Translator t;
  ErrOut err;
  err.capture = capture;
  t.err = &err;
  *wants_key = false;
  // These come before the command line, so -d meets names that are already defined.
  for (const auto& c : predefined_constants) define_constant(t, c[0], c[1]);
  auto finish = [&](int status) {
    if (err.fd != 1) ::close(err.fd);
    return status;
  };
  if (TrvCode rc = process_options(t, args, err)) {
    t.error = rc;
    report(t, err, capture);
    *wants_key = t.opt.wait && !t.opt.has_err_file;
    return finish(1);
  }
  if (!t.opt.quiet) {
    std::string banner;
    trv_message_text(E_BANNER, "", &banner);
    to_stdout(capture, banner + "\r\n");
  }
  // With an error file there is no waiting for a key; the option-error path above tests
  // has_err_file itself because it returns before this line.
  if (t.opt.has_err_file) t.opt.wait = false;
  TrvCode rc = 0;
  if (args.empty()) {
    rc = E_USAGE;
  } else if (t.opt.input.empty()) {
    rc = E_NO_SOURCE;
  } else {
    rc = derive_names(t.opt);
  }
  if (!rc) {
    module_init(t);
    rc = lex_open_main(t);
    if (!rc) rc = compile_definitions(t);
    if (!rc) rc = write_module(t);
  }
  if (rc) {
    // A code already in t.error came with its details and is kept; derive_names() and the two
    // checks above return a bare code, which is stored here for report().
    if (!t.error) t.error = rc;
    report(t, err, capture);
    *wants_key = t.opt.wait;
    return finish(1);
  }
  return finish(0);
}
