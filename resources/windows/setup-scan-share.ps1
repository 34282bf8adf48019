#Requires -Version 5.1
# The local scan account and its shared folder C:\ScanFolder, shared as ScanFolder. Reads one
# JSON request on standard input and answers one JSON result on standard output. The password
# reaches Windows only as a SecureString parameter; it is never written to output or a log, and
# no failure text is passed on (a failure answers its stage and an error number only).
Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

$MaxRequestCharacters = 32768
$Marker = 'Quorvan AI Deskwright scan account'
$ShareName = 'ScanFolder'
$Folder = 'C:\ScanFolder'
$AccountCandidates = @('scan', 'QuorvanScan')
# Well-known SIDs, so that no localized group name matters.
$SystemSid = 'S-1-5-18'
$AdministratorsSid = 'S-1-5-32-544'
$UsersSid = 'S-1-5-32-545'
$ErrorAlreadyExists = 183
$ErrorNoneMapped = 1332
$ErrorInvalidData = 13

# The one answer of this run: compact JSON, every non-ASCII character as a \u escape.
function Write-Result([bool]$Success, [string]$Code, $Payload) {
  $result = [ordered]@{ success = $Success; result_code = $Code; payload = $Payload }
  $json = ConvertTo-Json -InputObject $result -Compress -Depth 5
  $json = [regex]::Replace($json, '[^\x00-\x7F]', { param($m) '\u{0:x4}' -f [int][char]$m.Value })
  [Console]::Out.Write($json)
  [Console]::Out.Flush()
  exit 0
}
function Fail([string]$Code) { Write-Result $false $Code @{} }

# The request as a case-sensitive dictionary, or nothing when it is not one JSON object.
function Read-Request {
  $text = [Console]::In.ReadToEnd()
  if ($text.Length -gt $MaxRequestCharacters) { return $null }
  Add-Type -AssemblyName System.Web.Extensions
  $serializer = New-Object System.Web.Script.Serialization.JavaScriptSerializer
  $serializer.MaxJsonLength = $MaxRequestCharacters
  $serializer.RecursionLimit = 4
  try { $value = $serializer.DeserializeObject($text) } catch { return $null }
  if ($value -isnot [System.Collections.Generic.Dictionary[string, object]]) { return $null }
  return , $value
}

# The request holds exactly the required keys plus any of the optional ones, all of them text.
function Test-RequestKeys($Request, [string[]]$Required, [string[]]$Optional) {
  foreach ($key in $Required) { if (-not $Request.ContainsKey($key)) { return $false } }
  foreach ($key in $Request.Keys) {
    if (($Required -cnotcontains $key) -and ($Optional -cnotcontains $key)) { return $false }
    if ($Request[$key] -isnot [string]) { return $false }
  }
  return $true
}

# Four decimal octets without leading zeros inside 10/8, 172.16/12 or 192.168/16.
function Test-PrivateIPv4([string]$Text) {
  $octet = '(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])'
  if ($Text -cnotmatch "\A$octet\.$octet\.$octet\.$octet\z") { return $false }
  $a = [int]$Matches[1]; $b = [int]$Matches[2]
  return ($a -eq 10) -or ($a -eq 172 -and $b -ge 16 -and $b -le 31) -or ($a -eq 192 -and $b -eq 168)
}

# Printable text: no control, format, surrogate, private-use, unassigned or separator character
# other than the plain space; the length is counted in characters, not UTF-16 units.
function Test-PrintableText([string]$Text, [int]$Min, [int]$Max) {
  $count = 0
  $i = 0
  while ($i -lt $Text.Length) {
    $c = $Text[$i]
    if ([char]::IsHighSurrogate($c)) {
      if ($i + 1 -ge $Text.Length -or -not [char]::IsLowSurrogate($Text[$i + 1])) { return $false }
      $category = [System.Globalization.CharUnicodeInfo]::GetUnicodeCategory($Text, $i)
      $i += 2
    } else {
      $category = [System.Globalization.CharUnicodeInfo]::GetUnicodeCategory($c)
      if ($c -eq ' ') { $category = [System.Globalization.UnicodeCategory]::OtherPunctuation }
      $i += 1
    }
    $count += 1
    switch ($category) {
      'Control' { return $false }
      'Format' { return $false }
      'Surrogate' { return $false }
      'PrivateUse' { return $false }
      'OtherNotAssigned' { return $false }
      'LineSeparator' { return $false }
      'ParagraphSeparator' { return $false }
      'SpaceSeparator' { return $false }
    }
  }
  if ($count -lt $Min -or $count -gt $Max) { return $false }
  return ($Min -lt 1) -or ($Text.Trim(' ').Length -gt 0)
}

# The Windows error number behind a failure, 0 to 4294967295 (an HRESULT of the Win32 facility
# answers its Win32 code).
function Get-ErrorNumber($ErrorRecord) {
  $exception = $ErrorRecord
  if ($exception -is [System.Management.Automation.ErrorRecord]) { $exception = $exception.Exception }
  while ($null -ne $exception) {
    if ($exception -is [System.ComponentModel.Win32Exception]) { return [long]$exception.NativeErrorCode }
    # CIM cmdlets (SMB shares) carry the provider's status; the type is matched by name because
    # its assembly may not be loaded.
    if ($exception.GetType().FullName -eq 'Microsoft.Management.Infrastructure.CimException' -and
        $null -ne $exception.PSObject.Properties['StatusCode']) {
      $status = [long]$exception.StatusCode
      if ($status -gt 0) { return $status }
    }
    $result = [long]$exception.HResult -band 0xFFFFFFFFL
    if (($result -band 0xFFFF0000L) -eq 0x80070000L) { return $result -band 0xFFFFL }
    if ($null -eq $exception.InnerException -and $result -ne 0) { return $result }
    $exception = $exception.InnerException
  }
  return 1L
}

function Fail-At([string]$Stage, [long]$Number) {
  if ($Number -lt 0 -or $Number -gt 4294967295L) { $Number = 1L }
  Write-Result $false 'os_error' ([ordered]@{ stage = $Stage; os_error = $Number })
}

# Runs one step; any failure ends the run with the stage and the step's error number.
function Invoke-Stage([string]$Stage, [scriptblock]$Step) {
  try { $null = & $Step } catch { Fail-At $Stage (Get-ErrorNumber $_) }
}

function Find-LocalAccount([string]$Name) {
  return @(Get-LocalUser | Where-Object { $_.Name -eq $Name }) | Select-Object -First 1
}

function ConvertTo-Secret([string]$Text) {
  $secret = New-Object System.Security.SecureString
  foreach ($c in $Text.ToCharArray()) { $secret.AppendChar($c) }
  $secret.MakeReadOnly()
  return $secret
}

# An account name the desktop user may be given as: 1 to 32 of [A-Za-z0-9._-], not beginning
# with "-" or ".".
function Test-AccountName([string]$Name) {
  return $Name -cmatch '\A[A-Za-z0-9_][A-Za-z0-9._-]{0,31}\z'
}

try {
  $request = Read-Request
  if ($null -eq $request -or -not (Test-RequestKeys $request @('operation', 'password') @('desktop_user'))) {
    Fail 'invalid_request'
  }
  if ($request['operation'] -cne 'SetupScanShare') { Fail 'invalid_request' }
  if (-not (Test-PrintableText $request['password'] 1 256)) { Fail 'invalid_request' }
  $desktopUser = ''
  if ($request.ContainsKey('desktop_user')) {
    $desktopUser = $request['desktop_user']
    if (-not (Test-AccountName $desktopUser)) { Fail 'invalid_request' }
  }
  $secret = ConvertTo-Secret $request['password']
  $request.Clear()
  Remove-Variable -Name request

  # initialize: the modules, the Server service and the host name the device connects to.
  $hostName = ''
  Invoke-Stage 'initialize' {
    Import-Module Microsoft.PowerShell.LocalAccounts, SmbShare
    $server = Get-Service -Name LanmanServer
    if ("$($server.Status)" -ne 'Running') { Start-Service -Name LanmanServer }
    $script:hostName = [System.Net.Dns]::GetHostName()
  }
  if ($hostName -cnotmatch '\A[A-Za-z0-9-][A-Za-z0-9.-]{0,239}\z') { Fail-At 'initialize' $ErrorInvalidData }

  # account_check / account_conflict: reuse this program's own account, never take over another.
  $username = ''
  foreach ($candidate in $AccountCandidates) {
    $account = $null
    Invoke-Stage 'account_check' { $script:account = Find-LocalAccount $candidate }
    if ($null -eq $account) {
      # Created disabled; it is enabled only once its password is set.
      Invoke-Stage 'account_check' {
        $null = New-LocalUser -Name $candidate -NoPassword -Disabled -Description $Marker `
          -AccountNeverExpires -UserMayNotChangePassword
      }
      $username = $candidate
      break
    }
    if ("$($account.Description)" -ceq $Marker) { $username = $account.Name; break }
  }
  if ($username -eq '') { Fail-At 'account_conflict' $ErrorAlreadyExists }

  # account_password, account_enable: a password that never expires on an enabled account.
  Invoke-Stage 'account_password' {
    Set-LocalUser -Name $username -Password $secret -PasswordNeverExpires $true
  }
  $secret.Dispose()
  Invoke-Stage 'account_enable' {
    Enable-LocalUser -Name $username
    if (-not (Find-LocalAccount $username).Enabled) { throw [System.ComponentModel.Win32Exception]::new(1331) }
  }

  # account_groups: the account is an ordinary user; the desktop user must resolve to an account
  # of this computer or its domain.
  $accountSid = $null
  $desktopSid = $null
  Invoke-Stage 'account_groups' {
    $script:accountSid = (Find-LocalAccount $username).SID
    # Listing the group's members fails on orphaned entries; adding and tolerating "already a
    # member" does not.
    try { Add-LocalGroupMember -SID $UsersSid -Member $accountSid } catch [Microsoft.PowerShell.Commands.MemberExistsException] { }
  }
  if ($desktopUser -ne '') {
    try {
      $desktopSid = [System.Security.Principal.NTAccount]::new($desktopUser).Translate(
        [System.Security.Principal.SecurityIdentifier])
    } catch {
      Fail-At 'account_groups' $ErrorNoneMapped
    }
    # An account of this computer or a domain; never a built-in or well-known identity (Everyone).
    if ("$desktopSid" -cnotmatch '\AS-1-5-21-[0-9-]+\z') { Fail-At 'account_groups' $ErrorNoneMapped }
  }

  # folder_check: a real directory, never a link, junction or file.
  Invoke-Stage 'folder_check' {
    $item = Get-Item -LiteralPath $Folder -Force -ErrorAction SilentlyContinue
    if ($null -eq $item) {
      $null = New-Item -ItemType Directory -Path $Folder
      $item = Get-Item -LiteralPath $Folder -Force
    }
    if (-not $item.PSIsContainer -or ($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint)) {
      throw [System.ComponentModel.Win32Exception]::new($ErrorAlreadyExists)
    }
  }

  # folder_permissions: only the system, administrators, the scan account and the desktop user get
  # in; nothing is inherited from the drive (whose root lets every signed-in user write).
  Invoke-Stage 'folder_permissions' {
    $inherit = [System.Security.AccessControl.InheritanceFlags]'ContainerInherit, ObjectInherit'
    $propagate = [System.Security.AccessControl.PropagationFlags]::None
    $allow = [System.Security.AccessControl.AccessControlType]::Allow
    $full = [System.Security.AccessControl.FileSystemRights]::FullControl
    $modify = [System.Security.AccessControl.FileSystemRights]::Modify
    $acl = New-Object System.Security.AccessControl.DirectorySecurity
    $acl.SetAccessRuleProtection($true, $false)
    $grants = @(@($SystemSid, $full), @($AdministratorsSid, $full), @("$accountSid", $modify))
    if ($null -ne $desktopSid) { $grants += , @("$desktopSid", $modify) }
    foreach ($grant in $grants) {
      $sid = [System.Security.Principal.SecurityIdentifier]::new($grant[0])
      $acl.AddAccessRule([System.Security.AccessControl.FileSystemAccessRule]::new($sid, $grant[1], $inherit, $propagate, $allow))
    }
    [System.IO.Directory]::SetAccessControl($Folder, $acl)
    $readBack = [System.IO.Directory]::GetAccessControl($Folder)
    $rules = @($readBack.GetAccessRules($true, $true, [System.Security.Principal.SecurityIdentifier]) |
      Where-Object { "$($_.IdentityReference)" -eq "$accountSid" -and "$($_.AccessControlType)" -eq 'Allow' -and
        (($_.FileSystemRights -band $modify) -eq $modify) })
    if ($rules.Count -eq 0) { throw [System.ComponentModel.Win32Exception]::new(5) }
  }

  # share_check: a ScanFolder share that already exists must be on this folder.
  $share = $null
  Invoke-Stage 'share_check' {
    $script:share = @(Get-SmbShare | Where-Object { $_.Name -eq $ShareName }) | Select-Object -First 1
  }
  if ($null -ne $share -and "$($share.Path)".TrimEnd('\') -ne $Folder) { Fail-At 'share_check' $ErrorAlreadyExists }

  # share_create: share access for the scan account only (the folder's own list decides the rest).
  $qualified = $env:COMPUTERNAME + '\' + $username
  if ($null -eq $share) {
    Invoke-Stage 'share_create' {
      $null = New-SmbShare -Name $ShareName -Path $Folder -ChangeAccess $qualified `
        -FolderEnumerationMode AccessBased -Description 'Scans from the office printer'
    }
  }

  # share_permissions: the scan account may change files through the share.
  Invoke-Stage 'share_permissions' {
    $granted = @(Get-SmbShareAccess -Name $ShareName | Where-Object {
        "$($_.AccessControlType)" -eq 'Allow' -and @('Change', 'Full') -contains "$($_.AccessRight)" -and
        (("$($_.AccountName)" -eq $qualified) -or ("$($_.AccountName)" -eq $username)) })
    if ($granted.Count -eq 0) {
      $null = Grant-SmbShareAccess -Name $ShareName -AccountName $qualified -AccessRight Change -Force
    }
  }

  Write-Result $true 'ok' ([ordered]@{ username = $username; smb_path = '\\' + $hostName + '\' + $ShareName })
} catch {
  Fail-At 'initialize' (Get-ErrorNumber $_)
}
