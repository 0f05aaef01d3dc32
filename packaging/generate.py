#!/usr/bin/env python3
"""Generates the Debian package's sample configuration, manual page and bash completion, and the
sample configuration of the Windows installer.

Nothing here is written twice: the configuration keys, the file locations and the environment
variables come from the README's tables, the commands, options and their help texts from the
program's own command-line definition (`velmora-docgen cli`).

    generate.py --readme README.md --cli cli.json --date YYYY-MM-DD --out DIR
writes DIR/conf.yml, DIR/velmora-agent.8 and DIR/velmora-agent.bash-completion;
    generate.py --windows --readme README.md --out DIR
writes only DIR/conf.yml, with the Windows paths and service commands.
"""

import argparse
import json
import os
import re
import sys

BASE = "/opt/Tandrel/Velmora"
WINDOWS_BASE = "C:\\ProgramData\\Tandrel\\Velmora"
UNIT = "/lib/systemd/system/velmoraagent.service"
EXIT_STATUS = [
    ("0", "Success; also after --help and --version, and when a worker or service run ends."),
    ("1", "Any failure the program reports, the subcommands that only print guidance, and "
          "validate's findings."),
    ("2", "A command-line syntax error, or invalid options of deploy-local, validate or rollback."),
    ("3", "status: the agent is not running."),
    ("4", "status: whether the agent runs is unknown (its lock could not be examined)."),
]
# The package's own files, besides what the README lists below the base directory.
PACKAGE_FILES = [
    (BASE + "/bin/velmora-agent", "The agent; /usr/bin/velmora-agent links to it."),
    (UNIT, "The systemd unit of the service velmoraagent."),
]


class GenerateError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# README tables


def section(readme, title):
    """The text of the README section whose heading starts with `title`."""
    match = re.search(r"^## %s[^\n]*\n(.*?)(?=^## |\Z)" % re.escape(title), readme, re.M | re.S)
    if not match:
        raise GenerateError("README has no section %r" % title)
    return match.group(1)


def tables(text):
    """Every Markdown table in `text`, as lists of rows of cell texts (header dropped)."""
    found, rows = [], None
    for line in text.splitlines() + [""]:
        if line.startswith("|"):
            cells = [c.strip() for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
            if rows is None:
                rows = []  # header row
            elif not all(re.fullmatch(r":?-+:?", c) for c in cells):
                rows.append(cells)
        elif rows is not None:
            found.append(rows)
            rows = None
    return found


def code_spans(cell):
    return re.findall(r"`([^`]*)`", cell)


def config_keys(readme, base=BASE):
    """(key, default or None, note on the default, meaning) for every configuration key, paths
    below the base directory written the way `base` is."""
    keys = []
    for table in tables(section(readme, "Configuration keys")):
        for cells in table:
            if len(cells) != 3:
                raise GenerateError("configuration table row needs 3 cells: %r" % cells)
            names = code_spans(cells[0])
            if len(names) != 1:
                raise GenerateError("configuration key cell needs one `key`: %r" % cells[0])
            default_cell = cells[1]
            if default_cell == "none":
                default, note = None, ""
            elif default_cell.startswith("`"):
                default = code_spans(default_cell)[0]
                if default.startswith("<base>"):
                    separator = "\\" if "\\" in base else "/"
                    default = base + default[len("<base>"):].replace("/", separator)
                note = default_cell[len(default_cell.split("`")[1]) + 2:].strip()
                note = note.strip("()").replace("`", "")
            else:
                raise GenerateError("default of %s is neither `value` nor none" % names[0])
            keys.append((names[0], default, note, cells[2].replace("`", "")))
    if not keys:
        raise GenerateError("README lists no configuration keys")
    return keys


def files(readme):
    """(path, what) for the agent's files, with the base directory filled in."""
    out = list(PACKAGE_FILES)
    for table in tables(section(readme, "Where the agent keeps its files")):
        for cells in table:
            path = code_spans(cells[0])[0]
            if not path.startswith("<root_dir>"):
                path = BASE + "/" + path
            out.append((path.replace("<root_dir>", BASE), cells[1]))
    return out


def environment(readme):
    """(variables, default, use) rows of the environment table."""
    rows = []
    for table in tables(section(readme, "Environment variables and settings")):
        rows.extend((code_spans(c[0]), c[1], c[2]) for c in table)
    return rows


# ---------------------------------------------------------------------------------------------
# conf.yml


def wrap(text, width, prefix):
    lines, line = [], ""
    for word in text.split():
        if line and len(prefix) + len(line) + 1 + len(word) > width:
            lines.append(prefix + line)
            line = word
        else:
            line = (line + " " + word) if line else word
    lines.append(prefix + line)
    return lines


def sample_config(keys, windows=False):
    if windows:
        where = [WINDOWS_BASE + "\\conf.yml", "sc stop velmoraagent, then sc start velmoraagent",
                 "Upgrades and removal of the agent's MSI package keep this file as you left it."]
    else:
        where = [BASE + "/conf.yml", "systemctl restart velmoraagent",
                 "Package upgrades keep this file as you left it. See velmora-agent(8)."]
    out = [
        "# velmora-agent configuration (" + where[0] + ").",
        "#",
        "# Every key is optional. Each is shown commented out with its built-in default; remove",
        '# the leading "#" and change the value to set it. Restart the service after editing:',
        "#   " + where[1],
        "# " + where[2],
    ]
    active = keys[0][0]
    for key, default, note, meaning in keys:
        out.append("")
        text = sentence(meaning)
        if default is None:
            text += " Default: none."
        if note:
            text += " Default " + default + ", " + note + "."
        out.extend(wrap(text, 98, "# "))
        value = "" if default is None else " " + default
        if key == active:
            # The loader refuses a file without any key, so one line restates its default.
            out.append("# (Left active: the file must hold at least one key.)")
            out.append("%s:%s" % (key, value))
        else:
            out.append("#%s:%s" % (key, value))
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------------------------
# Manual page


def roff(text):
    """Plain text to roff: escapes, `code` in bold, an em dash as \\(em."""
    text = text.replace("\\", "\\e").replace("—", "\\(em").replace("-", "\\-")
    text = re.sub(r"`([^`]*)`", r"\\fB\1\\fR", text)
    return "\n".join(("\\&" + l) if l.startswith((".", "'")) else l for l in text.split("\n"))


def sentence(text):
    text = text.strip()
    return text[0].upper() + text[1:] + ("" if text.endswith((".", "…")) else ".")


def help_block(text):
    """A help text: paragraphs split at blank lines, "  - " lines as a bulleted list."""
    out = []
    for i, paragraph in enumerate(text.split("\n\n")):
        if i:
            out.append(".IP")
        lines = paragraph.split("\n")
        plain = [l for l in lines if not l.startswith("  - ")]
        out.append(roff(" ".join(plain)))
        items = [l[4:] for l in lines if l.startswith("  - ")]
        if items:
            out.append(".RS")
            for item in items:
                out.append(".IP \\(bu 2")
                out.append(roff(item))
            out.append(".RE")
    return out


def option_term(option):
    names = ", ".join("\\fB%s\\fR" % roff(n) for n in option["names"])
    if option["value_name"]:
        names += " \\fI%s\\fR" % roff(option["value_name"])
    return names


def option_list(options):
    out = []
    for option in options:
        if "--help" in option["names"]:
            continue
        out.append(".TP")
        out.append(option_term(option))
        out.extend(help_block(option["help"]))
        if option["default"]:
            out += [".br", "Default: \\fB%s\\fR" % roff(option["default"])]
    return out


def man_page(cli, keys, readme, date):
    program, version = cli["program"], cli["version"]
    paragraphs = cli["long_about"].split("\n\n")
    visible = [c for c in cli["commands"] if not c["hidden"]]
    hidden = [c for c in cli["commands"] if c["hidden"]]
    out = [
        '.TH "%s" 8 "%s" "%s %s" "System Administration"' % (program.upper(), date, program,
                                                              roff(version)),
        ".ad l",  # long URLs and paths: ragged lines read better than stretched ones
        ".nh",
        ".SH NAME",
        "%s \\- %s" % (roff(program), roff(cli["about"].split("—", 1)[-1].strip())),
        ".SH SYNOPSIS",
        ".B %s" % program,
        "[\\fB\\-\\-config\\-file\\fR \\fICONFIG_FILE\\fR] \\fICOMMAND\\fR [\\fIOPTIONS\\fR]",
        ".br",
        ".B %s" % program,
        "\\fB\\-v\\fR | \\fB\\-\\-version\\fR | \\fB\\-h\\fR | \\fB\\-\\-help\\fR",
        ".SH DESCRIPTION",
        roff(paragraphs[1].replace("\n", " ") if len(paragraphs) > 1 else cli["about"]),
        ".PP",
        "The package runs it as the systemd service \\fBvelmoraagent\\fR "
        "(\\fBsystemctl status velmoraagent\\fR). Its configuration is \\fI%s/conf.yml\\fR; "
        "see \\fBCONFIGURATION\\fR below." % BASE,
        ".SH OPTIONS",
    ]
    out += option_list(cli["options"])
    out += [".TP", "\\fB\\-h\\fR, \\fB\\-\\-help\\fR",
            "Print help (\\fB\\-\\-help\\fR shows the long texts)."]
    out.append(".SH COMMANDS")
    for command in visible:
        out += [".TP", "\\fB%s\\fR" % roff(command["name"])]
        out += help_block(command["help"])
        options = [o for o in command["options"] if "--help" not in o["names"]]
        if options:
            out += [".RS", ".PP", "Options:"]
            out += option_list(options)
            out.append(".RE")
    out += [".SS Internal commands",
            "Accepted but not listed by \\fB\\-\\-help\\fR; the service manager uses them."]
    for command in hidden:
        out += [".TP", "\\fB%s\\fR" % roff(command["name"])]
        out += help_block(command["help"])
    out += [".SH CONFIGURATION",
            "One YAML mapping of flat keys in \\fI%s/conf.yml\\fR (or the file given by "
            "\\fB\\-\\-config\\-file\\fR or \\fBVELMORA_AGENT_CONFIG_FILE\\fR). Every key is "
            "optional; a key given twice or a value of the wrong type fails the start, unknown "
            "keys are only warned about." % BASE]
    for key, default, note, meaning in keys:
        shown = "none" if default is None else roff(default)
        if note:
            shown += ", " + roff(note)
        out += [".TP", "\\fB%s\\fR (default: %s)" % (roff(key), shown), roff(sentence(meaning))]
    out.append(".SH FILES")
    for path, what in files(readme):
        out += [".TP", "\\fI%s\\fR" % roff(path), roff(sentence(what))]
    out.append(".SH ENVIRONMENT")
    for names, default, use in environment(readme):
        out += [".TP", ", ".join("\\fB%s\\fR" % roff(n) for n in names), roff(sentence(use))]
        if default not in ("—", ""):
            out += [".br", "Default: %s" % roff(default)]
    out.append(".SH EXIT STATUS")
    for status, meaning in EXIT_STATUS:
        out += [".TP", "\\fB%s\\fR" % status, roff(meaning)]
    out += [".SH SEE ALSO", "\\fBsystemctl\\fR(1), \\fBjournalctl\\fR(1)"]
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------------------------
# bash completion


def choices(option):
    """The values an option's help lists after its colon ("Bundle format: a, b, c")."""
    match = re.search(r":\s*([A-Za-z][\w-]*(?:,\s*[A-Za-z][\w-]*)+)\s*$", option["help"])
    return match.group(1).replace(",", " ").split() if match else None


def completion(cli):
    program = cli["program"]
    function = "_" + re.sub(r"\W", "_", program)
    visible = [c["name"] for c in cli["commands"] if not c["hidden"]]
    all_options = list(cli["options"]) + [o for c in cli["commands"] for o in c["options"]]
    value_cases = []
    seen = set()
    for option in all_options:
        names = tuple(option["names"])
        if not option["value_name"] or names in seen:
            continue
        seen.add(names)
        values = choices(option)
        if values:
            action = 'COMPREPLY=($(compgen -W "%s" -- "$cur"))' % " ".join(values)
        elif re.search(r"FILE|LOCATION", option["value_name"]):
            action = 'COMPREPLY=($(compgen -f -- "$cur"))'
        else:
            action = "COMPREPLY=()"
        value_cases.append("    %s) %s; return ;;" % ("|".join(names), action))
    takes_value = sorted({n for o in all_options if o["value_name"] for n in o["names"]})
    global_words = " ".join(n for o in cli["options"] for n in o["names"])
    command_cases = []
    for command in cli["commands"]:
        words = " ".join(n for o in command["options"] for n in o["names"])
        command_cases.append('    %s) words="%s %s" ;;' % (command["name"], words, global_words))
    return """# bash completion for %(program)s; generated from its command-line definition.
%(function)s() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command="" i
  case $prev in
%(value_cases)s
  esac
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      %(takes_value)s) ((i++)) ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  local words
  case $command in
    "") words="%(visible)s %(global_words)s" ;;
%(command_cases)s
    *) words="" ;;
  esac
  if [[ -n $command && $cur != -* ]]; then
    COMPREPLY=()
    return
  fi
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F %(function)s %(program)s
""" % dict(program=program, function=function, value_cases="\n".join(value_cases),
           takes_value="|".join(takes_value), visible=" ".join(visible),
           global_words=global_words, command_cases="\n".join(command_cases))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--readme", required=True)
    parser.add_argument("--windows", action="store_true",
                        help="only the Windows installer's conf.yml")
    parser.add_argument("--cli", help="output of `velmora-docgen cli`")
    parser.add_argument("--date", help="date shown in the manual page")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if not args.windows and (args.cli is None or args.date is None):
        parser.error("--cli and --date are required unless --windows is given")
    with open(args.readme, encoding="utf-8") as f:
        readme = f.read()
    if args.windows:
        try:
            outputs = {"conf.yml": sample_config(config_keys(readme, WINDOWS_BASE), windows=True)}
        except GenerateError as e:
            sys.exit("generate.py: %s" % e)
        write_outputs(args.out, outputs)
        return
    with open(args.cli, encoding="utf-8") as f:
        cli = json.load(f)
    try:
        keys = config_keys(readme)
        outputs = {
            "conf.yml": sample_config(keys),
            "velmora-agent.8": man_page(cli, keys, readme, args.date),
            "velmora-agent.bash-completion": completion(cli),
        }
    except GenerateError as e:
        sys.exit("generate.py: %s" % e)
    write_outputs(args.out, outputs)


def write_outputs(out, outputs):
    os.makedirs(out, exist_ok=True)
    for name, text in outputs.items():
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
