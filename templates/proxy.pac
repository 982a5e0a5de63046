function FindProxyForURL(url, host)
{
    return "PROXY @INTERFACE@:@PORT@;DIRECT";
}
