#Requires -Version 5.1
# Lets the printer reach this computer's SMB share: the network through which the printer is
# reached becomes Private, and Windows Firewall lets that one address reach SMB (TCP 445). Reads
# one JSON request on standard input and answers one JSON result on standard output.
Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

$MaxRequestCharacters = 32768
$RuleGroup = 'Quorvan AI Deskwright'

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

# The interface index of the route to the printer.
function Get-RouteInterface([string]$PrinterHost) {
  $route = @(Find-NetRoute -RemoteIPAddress $PrinterHost | Where-Object { $_.PSObject.Properties['InterfaceIndex'] }) |
    Select-Object -First 1
  if ($null -eq $route) { Fail 'os_error' }
  return [int]$route.InterfaceIndex
}

# A Public network moves to Private; Private and DomainAuthenticated stay as they are.
function Invoke-EnsureScanNetworkProfile([string]$PrinterHost) {
  $index = Get-RouteInterface $PrinterHost
  $connection = @(Get-NetConnectionProfile -InterfaceIndex $index) | Select-Object -First 1
  if ($null -eq $connection) { Fail 'os_error' }
  if ("$($connection.NetworkCategory)" -eq 'Public') {
    Set-NetConnectionProfile -InterfaceIndex $index -NetworkCategory Private
    $connection = @(Get-NetConnectionProfile -InterfaceIndex $index) | Select-Object -First 1
    if ($null -eq $connection -or "$($connection.NetworkCategory)" -eq 'Public') { Fail 'os_error' }
  }
  Write-Result $true 'ok' @{}
}

# One inbound rule per printer: SMB from that address only, on domain and private networks.
function Invoke-EnsureScanFirewall([string]$PrinterHost) {
  $name = 'QuorvanScanSmb-' + $PrinterHost
  $display = 'Quorvan AI Deskwright scan to folder from ' + $PrinterHost
  $rule = Get-NetFirewallRule -Name $name -ErrorAction SilentlyContinue
  if ($null -eq $rule) {
    $null = New-NetFirewallRule -Name $name -DisplayName $display -Group $RuleGroup -Direction Inbound `
      -Action Allow -Protocol TCP -LocalPort 445 -RemoteAddress $PrinterHost -Profile Domain, Private -Enabled True
  } else {
    Set-NetFirewallRule -Name $name -Direction Inbound -Action Allow -Protocol TCP -LocalPort 445 `
      -RemoteAddress $PrinterHost -Profile Domain, Private -Enabled True
  }
  # Read the rule back: enabled, allowing, and bound to the printer's address and port 445.
  $rule = Get-NetFirewallRule -Name $name
  $ports = $rule | Get-NetFirewallPortFilter
  $addresses = $rule | Get-NetFirewallAddressFilter
  if ("$($rule.Enabled)" -ne 'True' -or "$($rule.Action)" -ne 'Allow' -or "$($ports.LocalPort)" -ne '445' -or
      "$($ports.Protocol)" -ne 'TCP' -or @($addresses.RemoteAddress) -notcontains $PrinterHost) {
    Fail 'os_error'
  }
  Write-Result $true 'ok' @{}
}

try {
  $request = Read-Request
  if ($null -eq $request -or -not (Test-RequestKeys $request @('operation', 'printer_host') @())) {
    Fail 'invalid_request'
  }
  $printerHost = $request['printer_host']
  if (-not (Test-PrivateIPv4 $printerHost)) { Fail 'invalid_request' }
  switch -CaseSensitive ($request['operation']) {
    'EnsureScanNetworkProfile' { Invoke-EnsureScanNetworkProfile $printerHost }
    'EnsureScanFirewall' { Invoke-EnsureScanFirewall $printerHost }
    default { Fail 'invalid_request' }
  }
  Fail 'invalid_request'
} catch {
  Fail 'os_error'
}
