# fish completion for mirolet, completing what the bash one does.
#
# DEVICE completes to the serial devices present, stable names first (the
# /dev/serial/by-id links, a Raspberry Pi's /dev/serial0 and serial1), then
# the kernel's /dev names; `mirolet --list` finds them without opening any
# (an open resets many boards). A DEVICE typed that is none of them (a udev
# symlink, a relative path) falls back to file names. SECONDS, N (of
# --byte) and DATA complete to nothing. --check DEVICE completes the same
# way. Options come before DEVICE, as the tool reads them.

# Where the word being completed stands: "option" (before DEVICE, where an
# option or DEVICE may come), "device" (DEVICE, after -- or --check) or
# nothing (a value, DATA, or after --list, --help, --version).
function __mirolet_place
    set -l words (commandline -opc)
    set -e words[1]
    set -l skip 0
    for i in (seq (count $words))
        if test $skip -gt 0
            set skip (math $skip - 1)
            continue
        end
        switch $words[$i]
            case -- -c --check
                # The next word is DEVICE, whatever it looks like, and the
                # last one read.
                test $i -eq (count $words); and echo device
                return
            case -w --wait --byte
                set skip 1
            case -l --list -h --help --version
                return
            case '-?*'
            case '*'
                # DEVICE is given: what follows is DATA.
                return
        end
    end
    # The value of -w, --wait or --byte.
    test $skip -gt 0; and return
    echo option
end

function __mirolet_at_device
    set -l place (__mirolet_place)
    test "$place" = device; and return 0
    # Where an option may come, a word not begun with "-" is DEVICE.
    test "$place" = option; and not string match -q -- '-*' (commandline -ct)
end

function __mirolet_at_option
    set -l place (__mirolet_place)
    test "$place" = option; and string match -q -- '-*' (commandline -ct)
end

# The devices present, stable names first.
function __mirolet_devices
    set -l stable
    set -l nodes
    for line in (command mirolet --list 2>/dev/null)
        set -l columns (string split \t -- $line)
        test -n "$columns[2]"; or continue
        test "$columns[1]" = /dev/$columns[2]; or set -a stable $columns[1]
        set -a nodes /dev/$columns[2]
    end
    string join \n -- $stable $nodes
end

# Whether a device present begins with the word being completed; if none
# does, file names are offered instead.
function __mirolet_device_matches
    set -l word (commandline -ct)
    for dev in (__mirolet_devices)
        string match -q -- "$word*" $dev; and return 0
    end
    return 1
end

complete -c mirolet -f
complete -c mirolet -n __mirolet_at_option -s w -l wait -x -d 'while DEVICE is busy, missing or not yet accessible, try again for up to SECONDS'
complete -c mirolet -n __mirolet_at_option -l byte -x -d 'send the byte N (0 to 255, or 0x0 to 0xff) instead of the first of DATA'
complete -c mirolet -n __mirolet_at_option -s l -l list -d 'list the serial devices present, opening none of them'
complete -c mirolet -n __mirolet_at_option -s c -l check -d 'find what stands between you and DEVICE without opening it'
complete -c mirolet -n __mirolet_at_option -l json -d 'with --list or --check: one JSON document instead'
complete -c mirolet -n __mirolet_at_option -s h -l help -d 'show the help and exit'
complete -c mirolet -n __mirolet_at_option -l version -d 'show the version and exit'
complete -c mirolet -n __mirolet_at_option -a -- -d 'end of options: the next argument is DEVICE'
complete -c mirolet -n '__mirolet_at_device; and __mirolet_device_matches' -k -a '(__mirolet_devices)' -d 'serial device'
complete -c mirolet -n '__mirolet_at_device; and not __mirolet_device_matches' -F
