#Requires -Version 5.1
# Print queues through the print spooler. Reads one JSON request on standard input and answers
# one JSON result on standard output. Request values reach the spooler only as cmdlet
# parameters, never as text of a command line.
Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

$Marker = 'Quorvan AI Deskwright'
$IppClassDriver = 'Microsoft IPP Class Driver'
$VendorDrivers = @(
  'RICOH PCL6 UniversalDriver', 'RICOH PCL6 UniversalDriver V4.43', 'Ricoh PCL6 Universal',
  'PCL6 Driver for Universal Print', 'RICOH PCL6 V4 UniversalDriver',
  'Canon Generic PCL6 Driver', 'Canon Generic Plus UFR II', 'Canon Generic Plus PCL6',
  'Canon Generic Plus PS3', 'Canon UFR II', 'Canon Generic UFR II',
  'Pantum CM230ADN Series', 'Pantum CM230DN Series', 'Pantum CM230ADW Series')
$MaxRequestCharacters = 32768
$MaxListedDrivers = 256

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

# A queue name of 1 to 200 printable characters, no surrounding white space, none of \ , * ? [ ].
function Test-PrinterName([string]$Name) {
  if (-not (Test-PrintableText $Name 1 200)) { return $false }
  if ([char]::IsWhiteSpace($Name[0]) -or [char]::IsWhiteSpace($Name[$Name.Length - 1])) { return $false }
  return $Name.IndexOfAny([char[]]@('\', ',', '*', '?', '[', ']')) -lt 0
}

# Spooler lookups compare whole names; the name parameters of the cmdlets take wildcards.
function Find-Queue([string]$Name) {
  return @(Get-Printer | Where-Object { $_.Name -eq $Name }) | Select-Object -First 1
}
function Find-Port([string]$Name) {
  return @(Get-PrinterPort | Where-Object { $_.Name -eq $Name }) | Select-Object -First 1
}
function Find-Driver([string]$Name) {
  return @(Get-PrinterDriver | Where-Object { $_.Name -ceq $Name }) | Select-Object -First 1
}

# The program's own queues: the comment it gives them, or the name it gives them on its own port.
function Test-OwnQueue($Queue) {
  if ("$($Queue.Comment)" -ceq $Marker) { return $true }
  $port = "$($Queue.PortName)"
  if ($port.StartsWith('QUORVAN_TCP_') -and $Queue.Name -ceq ('Quorvan Printer ' + $port.Substring(12))) {
    return $true
  }
  if ($port -cmatch '\Aipp://(.+):631/ipp/print\z' -and $Queue.Name -ceq ('Quorvan IPP Printer ' + $Matches[1])) {
    return $true
  }
  return $false
}

function Invoke-ListDrivers {
  $names = @(Get-PrinterDriver | ForEach-Object { "$($_.Name)" } | Sort-Object -Unique)
  $names = @($names | Where-Object { Test-PrintableText $_ 1 256 })
  # The allowlisted names come first so that a long list never hides them.
  $known = @($names | Where-Object { ($VendorDrivers -ccontains $_) -or ($_ -ceq $IppClassDriver) })
  $other = @($names | Where-Object { ($VendorDrivers -cnotcontains $_) -and ($_ -cne $IppClassDriver) })
  $listed = @($known + $other | Select-Object -First $MaxListedDrivers)
  Write-Result $true 'ok' ([ordered]@{ drivers = [object[]]$listed })
}

# Creates or updates the named queue on the port with the driver; a queue of that name that the
# program did not create is left as it is. A queue this run created is removed when it cannot be
# finished.
function Set-OwnQueue([string]$Name, [string]$PortName, [string]$DriverName) {
  if ($null -eq (Find-Driver $DriverName)) { Fail 'os_error' }
  $existing = Find-Queue $Name
  if ($null -ne $existing -and -not (Test-OwnQueue $existing)) { Fail 'queue_not_managed' }
  $created = $false
  try {
    if ($null -eq $existing) {
      Add-Printer -Name $Name -DriverName $DriverName -PortName $PortName -Comment $Marker
      $created = $true
    } else {
      Set-Printer -Name $existing.Name -DriverName $DriverName -PortName $PortName -Comment $Marker
    }
    # The cmdlets' success alone does not prove the change: read the queue back.
    $queue = Find-Queue $Name
    if ($null -eq $queue -or "$($queue.DriverName)" -cne $DriverName -or "$($queue.PortName)" -ne $PortName -or
        "$($queue.Comment)" -cne $Marker) {
      throw 'queue readback differs'
    }
  } catch {
    if ($created) { try { Remove-Printer -Name $Name } catch { } }
    Fail 'os_error'
  }
  Write-Result $true 'ok' @{}
}

function Invoke-EnsureVendorTcpIpPrinter([string]$PrinterHost, [string]$DriverName, [string]$PrinterName) {
  $portName = 'QUORVAN_TCP_' + $PrinterHost
  $port = Find-Port $portName
  if ($null -eq $port) {
    try { Add-PrinterPort -Name $portName -PrinterHostAddress $PrinterHost } catch { Fail 'os_error' }
    $port = Find-Port $portName
  }
  # A port of this program's name that leads elsewhere is never used for this address.
  if ($null -eq $port) { Fail 'os_error' }
  $address = $port.PSObject.Properties['PrinterHostAddress']
  if ($null -eq $address -or "$($address.Value)" -cne $PrinterHost) { Fail 'os_error' }
  if ($PrinterName -eq '') { $PrinterName = 'Quorvan Printer ' + $PrinterHost }
  Set-OwnQueue $PrinterName $portName $DriverName
}

function Invoke-EnsureIppPrinter([string]$IppUri, [string]$PrinterHost, [string]$DriverName, [string]$PrinterName) {
  if ($null -eq (Find-Port $IppUri)) {
    try { Add-PrinterPort -Name $IppUri } catch { Fail 'os_error' }
    if ($null -eq (Find-Port $IppUri)) { Fail 'os_error' }
  }
  if ($PrinterName -eq '') { $PrinterName = 'Quorvan IPP Printer ' + $PrinterHost }
  Set-OwnQueue $PrinterName $IppUri $DriverName
}

try {
  $request = Read-Request
  if ($null -eq $request -or -not $request.ContainsKey('operation') -or $request['operation'] -isnot [string]) {
    Fail 'invalid_request'
  }
  $operation = $request['operation']
  $printerName = ''
  if ($request.ContainsKey('printer_name')) {
    if ($request['printer_name'] -isnot [string] -or -not (Test-PrinterName $request['printer_name'])) {
      Fail 'invalid_request'
    }
    $printerName = $request['printer_name']
  }
  switch -CaseSensitive ($operation) {
    'ListDrivers' {
      if (-not (Test-RequestKeys $request @('operation') @())) { Fail 'invalid_request' }
      Invoke-ListDrivers
    }
    'EnsureVendorTcpIpPrinter' {
      if (-not (Test-RequestKeys $request @('operation', 'printer_host', 'driver_name') @('printer_name'))) {
        Fail 'invalid_request'
      }
      $printerHost = $request['printer_host']
      $driverName = $request['driver_name']
      if (-not (Test-PrivateIPv4 $printerHost)) { Fail 'invalid_request' }
      if ($VendorDrivers -cnotcontains $driverName) { Fail 'invalid_request' }
      Invoke-EnsureVendorTcpIpPrinter $printerHost $driverName $printerName
    }
    'EnsureIppPrinter' {
      if (-not (Test-RequestKeys $request @('operation', 'ipp_uri', 'driver_name') @('printer_name'))) {
        Fail 'invalid_request'
      }
      $ippUri = $request['ipp_uri']
      if ($request['driver_name'] -cne $IppClassDriver) { Fail 'invalid_request' }
      if ($ippUri -cnotmatch '\Aipp://([0-9.]{7,15}):631/ipp/print\z') { Fail 'invalid_request' }
      $printerHost = $Matches[1]
      if (-not (Test-PrivateIPv4 $printerHost)) { Fail 'invalid_request' }
      Invoke-EnsureIppPrinter $ippUri $printerHost $IppClassDriver $printerName
    }
    default { Fail 'invalid_request' }
  }
  Fail 'invalid_request'
} catch {
  Fail 'os_error'
}
