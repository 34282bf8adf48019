#!/usr/bin/bash
# The local scan account and its Samba share. Reads one JSON request on standard input and
# answers one JSON result on standard output. The password only ever travels through standard
# input and pipes, never through an argument list, a file or a log.
# QUORVAN_SAMBA_CONFIG names the Samba configuration (default /etc/samba/smb.conf).
set -u
set -o pipefail
umask 022

MARKER="Quorvan AI Deskwright scan account"
SHARE_NAME="ScanFolder"
# The scans' group of its own: the scan account and the desktop users who set scanning up.
SCAN_GROUP="quorvan-scans"
FOLDER="/srv/ScanFolder"
CONFIG="${QUORVAN_SAMBA_CONFIG:-/etc/samba/smb.conf}"
SHARE_FILE="$(dirname -- "$CONFIG")/quorvan-scanfolder.conf"

respond() {  # success result_code payload-json
  jq -cn --argjson success "$1" --arg code "$2" --argjson payload "$3" \
    '{success: $success, result_code: $code, payload: $payload}'
  exit 0
}
# Fails at a stage with the failing command's status (or a given errno value) as the diagnostic.
fail_at() {
  respond false os_error "$(jq -cn --arg stage "$1" --argjson code "${2:-1}" '{stage: $stage, os_error: $code}')"
}

request=$(cat) || respond false os_error '{}'
operation=$(printf '%s' "$request" | jq -er '.operation | strings') || respond false invalid_request '{}'
[[ "$operation" == "SetupScanShare" ]] || respond false invalid_request '{}'
password=$(printf '%s' "$request" | jq -er '.password | strings') || respond false invalid_request '{}'
desktop_user=""
if printf '%s' "$request" | jq -e 'has("desktop_user")' >/dev/null 2>&1; then
  desktop_user=$(printf '%s' "$request" | jq -er '.desktop_user | strings') || respond false invalid_request '{}'
  [[ "$desktop_user" =~ ^[A-Za-z0-9_][A-Za-z0-9._-]{0,31}$ ]] || respond false invalid_request '{}'
fi
unset request
[[ -n "$password" && "$password" != *$'\n'* ]] || respond false invalid_request '{}'

# initialize
for tool in useradd groupadd usermod smbpasswd testparm getent hostname stat; do
  command -v "$tool" >/dev/null 2>&1 || fail_at initialize 2
done
[[ -f "$CONFIG" && ! -L "$CONFIG" ]] || fail_at initialize 2
host=$(hostname) || fail_at initialize $?
[[ "$host" =~ ^[A-Za-z0-9._-]{1,240}$ ]] || fail_at initialize 22

# account_check / account_conflict: reuse our own account, never take over a stranger's.
owned_account() { [[ "$(getent passwd "$1" | cut -d: -f5)" == "$MARKER" ]]; }
username=""
for candidate in scan QuorvanScan; do
  if getent passwd "$candidate" >/dev/null 2>&1; then
    if owned_account "$candidate"; then username="$candidate"; break; fi
  else
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      --user-group --comment "$MARKER" -- "$candidate" >/dev/null 2>&1 || fail_at account_check $?
    username="$candidate"
    break
  fi
done
[[ -n "$username" ]] || fail_at account_conflict 1

# account_groups: the scans belong to a group of their own that holds the account.
if ! getent group "$SCAN_GROUP" >/dev/null 2>&1; then
  groupadd --system -- "$SCAN_GROUP" >/dev/null 2>&1 || fail_at account_groups $?
fi
if ! id -nG -- "$username" 2>/dev/null | tr ' ' '\n' | grep -qxF -- "$SCAN_GROUP"; then
  usermod -a -G "$SCAN_GROUP" -- "$username" >/dev/null 2>&1 || fail_at account_groups $?
  id -nG -- "$username" 2>/dev/null | tr ' ' '\n' | grep -qxF -- "$SCAN_GROUP" || fail_at account_groups 1
fi

# The desktop user who set scanning up reads the scans too; only a regular account gets in.
if [[ -n "$desktop_user" ]]; then
  login_setting() { sed -n "s/^[[:space:]]*$1[[:space:]]\\+\\([0-9]\\+\\).*/\\1/p" /etc/login.defs 2>/dev/null | tail -n 1; }
  uid_min=$(login_setting UID_MIN) uid_max=$(login_setting UID_MAX)
  desktop_uid=$(getent passwd -- "$desktop_user" | cut -d: -f3)
  [[ "$desktop_uid" =~ ^[0-9]+$ ]] && (( desktop_uid >= ${uid_min:-1000} && desktop_uid <= ${uid_max:-60000} )) ||
    fail_at account_groups 22
  if ! id -nG -- "$desktop_user" 2>/dev/null | tr ' ' '\n' | grep -qxF -- "$SCAN_GROUP"; then
    usermod -a -G "$SCAN_GROUP" -- "$desktop_user" >/dev/null 2>&1 || fail_at account_groups $?
  fi
fi

# account_password, account_enable
printf '%s\n%s\n' "$password" "$password" | smbpasswd -c "$CONFIG" -s -a "$username" >/dev/null 2>&1 ||
  fail_at account_password $?
unset password
smbpasswd -c "$CONFIG" -e "$username" >/dev/null 2>&1 || fail_at account_enable $?

# folder_check, folder_permissions: a real directory (never a link) that only the account and the
# scans' group may enter; new entries take that group. An existing folder is tightened.
if [[ -L "$FOLDER" ]] || { [[ -e "$FOLDER" ]] && [[ ! -d "$FOLDER" ]]; }; then fail_at folder_check 17; fi
if [[ ! -d "$FOLDER" ]]; then
  mkdir -p -- "$(dirname -- "$FOLDER")" && mkdir -- "$FOLDER" || fail_at folder_check $?
fi
chown -h -- "$username:$SCAN_GROUP" "$FOLDER" || fail_at folder_permissions $?
chmod 2770 -- "$FOLDER" || fail_at folder_permissions $?
[[ "$(stat -c '%U:%G %a %F' -- "$FOLDER")" == "$username:$SCAN_GROUP 2770 directory" ]] || fail_at folder_permissions 1

# share_check: a ScanFolder share defined elsewhere must already point at the same folder.
existing=$(testparm -s --section-name="$SHARE_NAME" --parameter-name=path "$CONFIG" 2>/dev/null)
if [[ -n "$existing" && "$existing" != "$FOLDER" ]]; then fail_at share_check 17; fi

# share_create: the share lives in its own file, included once from the configuration.
tmp=$(mktemp -- "$SHARE_FILE.XXXXXX") || fail_at share_create $?
cat >"$tmp" <<SHARE || { rm -f -- "$tmp"; fail_at share_create 5; }
# Written by Quorvan AI Deskwright.
[$SHARE_NAME]
   path = $FOLDER
   comment = Scans from the office printer
   browseable = yes
   read only = no
   guest ok = no
   valid users = $username
   write list = $username
   force group = $SCAN_GROUP
   create mask = 0660
   directory mask = 2770
SHARE
chmod 0644 -- "$tmp" && mv -f -- "$tmp" "$SHARE_FILE" || { rm -f -- "$tmp"; fail_at share_create 5; }
if ! grep -qxF "include = $SHARE_FILE" "$CONFIG"; then
  printf '\n[global]\ninclude = %s\n' "$SHARE_FILE" >>"$CONFIG" || fail_at share_create $?
fi

# share_permissions: the configuration must parse with the share in it; a running smbd reloads.
[[ "$(testparm -s --section-name="$SHARE_NAME" --parameter-name="valid users" "$CONFIG" 2>/dev/null)" == "$username" ]] ||
  fail_at share_permissions 22
if command -v smbcontrol >/dev/null 2>&1; then
  smbcontrol -s "$CONFIG" smbd reload-config >/dev/null 2>&1 || true
fi

respond true ok "$(jq -cn --arg user "$username" --arg path "\\\\$host\\$SHARE_NAME" '{username: $user, smb_path: $path}')"
