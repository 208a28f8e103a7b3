#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora: realistic inputs of each parser and the inputs that once failed.

Run from this folder; the files it writes are kept in the repository, so CI replays them without running this.
"""
import json
import os
import struct
import string

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode('utf-8')
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


# --- service answers -------------------------------------------------------------------------------------------
photo = {'ID': 'p1', 'ImageUrl': 'photos/AB12/p1.jpg', 'FileName': 'IMG_0001.JPG', 'CreateUserID': 'u7',
         'IsDownloadOrigi': True, 'IsDownloadLive': False}
put('JsonAnswer', 'ok_photo_page', json.dumps({'Code': 0, 'Msg': '', 'Data': {'PhotoPage': [photo] * 3,
                                                                            'Total': 3}}, ensure_ascii=False))
put('JsonAnswer', 'refusal', json.dumps({'Code': 5, 'Msg': '相册不存在', 'Data': None}, ensure_ascii=False))
put('JsonAnswer', 'session_ended', '{"Code":22,"Msg":"\\u767b\\u5f55\\u5df2\\u8fc7\\u671f"}')
put('JsonAnswer', 'not_an_object', '[{"Code":0}]')
put('JsonAnswer', 'escaped_keys', '{"Code":0,"D\\u0061ta":"x","Msg":"a\\"b"}')
# Qt's reader kept the first value of a repeated key for good: a leak on every such answer.
put('JsonAnswer', 'failed_repeated_key', '{"Code":0,"Data":[' + ','.join(['"' + 'x' * 64 + '"'] * 64) + '],"Data":[]}')
put('JsonAnswer', 'failed_repeated_escaped_key', '{"Code":0,"Data":{"a":[1,2,3],"\\u0061":{}}}')

# The repeated-key check read against Qt's reader: keys Qt takes for one must be refused, keys it keeps apart must pass.
for name in ('ok_photo_page', 'session_ended', 'escaped_keys', 'not_an_object'):
    with open(os.path.join(HERE, 'corpus', 'JsonAnswer', name), 'rb') as f:
        put('JsonRepeatedKeys', name, f.read())
put('JsonRepeatedKeys', 'failed_undefined_escape', b'{"\\q":[1],"q":[2]}')
put('JsonRepeatedKeys', 'failed_escaped_high_byte', b'{"\\\xc3":[1],"\\ud7bf\\udfc3":[2]}')
put('JsonRepeatedKeys', 'nul_same_length', b'{"a\x00b":[1],"a\x00c":[2]}')
put('JsonRepeatedKeys', 'repeat_before_cut_string', b'{"a":{"x":[1],"x":[2]},"b":"')
put('JsonRepeatedKeys', 'failed_lone_surrogate_and_replacement', '{"\\ud800":[1],"\ufffd":[2]}')
put('JsonRepeatedKeys', 'surrogate_pair_and_raw', '{"\\ud83d\\ude00":[1],"\U0001f600":[2]}')
put('JsonRepeatedKeys', 'repeat_in_array', '[{"k":[1]},{"k":[2],"\\u006b":[3]}]')
put('JsonRepeatedKeys', 'failed_nul_different_length', b'{"a\x00b":[1],"a":[2]}')
put('JsonRepeatedKeys', 'nul_raw_and_escaped', b'{"a\x00b":[1],"a\\u0000c":[2]}')
put('JsonRepeatedKeys', 'two_lone_surrogates', '{"\\ud800":[1],"\\udc00":[2]}')
put('JsonRepeatedKeys', 'order_of_units_and_points', '{"\\ud800\\udc00":1,"\\uffff":2,"\U00010001":3,"\uffff!":4}')
put('JsonRepeatedKeys', 'escaped_and_raw_noncharacter', '{"\\uffff":[1],"\uffff":[2]}')
put('JsonRepeatedKeys', 'deep_arrays', '[' * 4096)
put('JsonRepeatedKeys', 'deep_objects', '{"":' * 2048)
put('JsonRepeatedKeys', 'nesting_at_the_limit', '[' * 1023 + '{"a":1,"b":2}' + ']' * 1023)
# The target also reads an input as two keys split at its first 0xff byte, and its first part beside its own decoding.
put('JsonRepeatedKeys', 'pair_undefined_escape', b'\\q\xffq')
put('JsonRepeatedKeys', 'pair_nul_same_length', b'a\x00b\xffa\x00c')
put('JsonRepeatedKeys', 'pair_lone_surrogate_and_replacement', b'\\udbff\xff\xef\xbf\xbd')
put('JsonRepeatedKeys', 'escaped_byte_above_0x7f_alone', b'{\x02          :     \\\x8a')

# --- credential answers ----------------------------------------------------------------------------------------
upload = {'AccessKeyID': 'STS.NTe8x', 'AccessKeySecret': 'secret', 'Endpoint': 'https://oss-cn-hangzhou.aliyuncs.com',
          'Bucket': 'photos', 'SecurityToken': 'CAIS8gF1q6Ft5B2yfSjIr5bQ', 'Expire': 60, 'RootPath': 'retouched/',
          'FileExts': '.jpg,.png', 'MaxFileSize': 512000, 'MinFileSize': 1, 'FileNameRegex': '^[A-Z0-9]+_'}
put('OssConfigData', 'upload', json.dumps({'Code': 0, 'Msg': '', 'Data': upload}))
download = {k: v for k, v in upload.items() if k in ('AccessKeyID', 'AccessKeySecret', 'Endpoint', 'Bucket',
                                                     'SecurityToken', 'Expire')}
put('OssConfigData', 'download', json.dumps({'Code': 0, 'Data': download}))
put('OssConfigData', 'expire_as_text', json.dumps({'Code': 0, 'Data': dict(download, Expire='30')}))
# A token with a line break added a header line of the sender's choosing to every storage request.
put('OssConfigData', 'failed_token_with_line_break',
    json.dumps({'Code': 0, 'Data': dict(upload, SecurityToken='abc\r\nX-Injected: 1')}))
put('OssConfigData', 'failed_key_id_with_line_feed', json.dumps({'Code': 0, 'Data': dict(upload, AccessKeyID='id\n')}))
# Stored cut at the NUL, or with "?" for half of a surrogate pair: other files selected after the next read.
put('OssConfigData', 'failed_pattern_with_nul', json.dumps({'Code': 0, 'Data': dict(upload, FileNameRegex='^[A-Z]\0|x')}))
put('OssConfigData', 'failed_exts_with_half_pair', json.dumps({'Code': 0, 'Data': dict(upload, FileExts='.jpg\ud83d')}))

# --- album lists -----------------------------------------------------------------------------------------------
def album(i, code, id_):
    return {'ID': id_, 'Code': code, 'Name': '婚礼 %d' % i, 'ActivityDate': '2026-05-01', 'City': '杭州',
            'FilterText': ''}


put('AlbumKeys', 'albums', json.dumps({'Code': 0, 'Data': [album(i, 'AB%02d' % i, str(7700 + i)) for i in range(4)]},
                                      ensure_ascii=False))
put('AlbumKeys', 'codes_with_dots', json.dumps({'Code': 0, 'Data': [album(1, 'A.B·C', '77.1')]}, ensure_ascii=False))
# Left out of the settings file on save, given another key at every save, or cut at the NUL after a restart.
put('AlbumKeys', 'failed_code_with_carriage_return', json.dumps({'Code': 0, 'Data': [album(1, 'AB\r12', '7701')]}))
# Given back cut at the NUL, or with "?": the album's photos went into another folder after a restart.
put('AlbumKeys', 'failed_folder_name_with_nul',
    json.dumps({'Code': 0, 'Data': [dict(album(1, 'AB12', '7701'), FolderName='秋\0x')]}))
put('AlbumKeys', 'failed_folder_name_with_half_pair',
    json.dumps({'Code': 0, 'Data': [dict(album(1, 'AB12', '7701'), FolderName='秋\udca1')]}))
put('AlbumKeys', 'folder_name_with_controls',
    json.dumps({'Code': 0, 'Data': [dict(album(1, 'AB12', '7701'), FolderName='秋\r\x01\ufffe')]}))
put('AlbumKeys', 'failed_id_with_nul', json.dumps({'Code': 0, 'Data': [album(1, 'AB12', '77\u000001')]}))
put('AlbumKeys', 'failed_code_with_control', json.dumps({'Code': 0, 'Data': [album(1, 'AB\u001f12', '7701')]}))

# --- name patterns: pattern, NUL, name ---------------------------------------------------------------------------
put('NamePattern', 'code_and_number', b'^[A-Z0-9]+_\\d+\\.(jpg|JPG)$\0AB12_0001.jpg')
put('NamePattern', 'empty_pattern', b'\0AB12_0001.jpg')
put('NamePattern', 'lookahead', b'^(?!tmp)\\w+_\\w+\0AB12_0001.jpg')
put('NamePattern', 'escapes', b'\\x0041\\0102[\\d\\-]{1,3}\\.\0AB12-3.jpg')
# 1,001 characters took seconds on one name of 90 characters.
put('NamePattern', 'failed_backtracking', b'(.?)' * 250 + b'@\0' + b'x' * 90)
put('NamePattern', 'failed_nested_repeats', b'((a{100}){100}){100}\0' + b'a' * 200)


# --- the upload name pattern against QRegExp: the pattern, then each name after a NUL -------------------------------
def pattern_and_names(pattern, *names):
    return pattern.encode('utf-8') + b''.join(b'\0' + name.encode('utf-8') for name in names)


put('NamePatternQRegExp', 'code_and_number', pattern_and_names('^[A-Z0-9]+_\\d+\\.(jpg|JPG)$', 'AB12_0001.jpg'))
put('NamePatternQRegExp', 'sets_and_escapes',
    pattern_and_names('[^\\s\\d][\\W_]\\x0041\\0102[a-\\d]{2,}', 'x_AB-5', 'x-AB--', '1_AB55'))
put('NamePatternQRegExp', 'quantified_anchors', pattern_and_names('^*x\\b+y?$?|(?!a)+b{0}c', 'x', 'xy', 'c', 'ac'))
put('NamePatternQRegExp', 'repeated_group_reference', pattern_and_names('(a|b)+\\1', 'abab', 'abba', 'ab'))
put('NamePatternQRegExp', 'reentered_captures', pattern_and_names('((a)|b)+\\2c', 'abac', 'abc', 'bc'))
put('NamePatternQRegExp', 'lookahead_with_reference', pattern_and_names('^(?=(\\w)\\1)\\w+_(\\d+)_\\2', 'aab_12_12', 'abb_1_1'))
# Taken by PCRE2 though QRegExp refuses them.
put('NamePatternQRegExp', 'failed_accept_verb', pattern_and_names('(*ACCEPT)', 'AB12_0001.jpg'))
put('NamePatternQRegExp', 'failed_lone_bracket', pattern_and_names(']', ']'))
put('NamePatternQRegExp', 'failed_lone_brace', pattern_and_names('a}', 'a}'))
put('NamePatternQRegExp', 'failed_large_reference', pattern_and_names('\\1414', 'x'))
put('NamePatternQRegExp', 'failed_large_octal', pattern_and_names('\\0401', '!1', 'A'))
# Refused by PCRE2 though QRegExp takes them.
put('NamePatternQRegExp', 'failed_interval_without_bounds', pattern_and_names('_{,}', 'AB12_0001.jpg'))
put('NamePatternQRegExp', 'failed_reversed_range', pattern_and_names('[\\\\-1]', 'A', '0', '\\', '1'))
put('NamePatternQRegExp', 'failed_range_after_set', pattern_and_names('[A\\D-a]', '-', '5', 'a', 'b'))
# Read otherwise by PCRE2.
put('NamePatternQRegExp', 'failed_two_digit_reference', pattern_and_names('()2\\10', '2', 'x'))
put('NamePatternQRegExp', 'failed_reference_to_unused_group', pattern_and_names('c()|\\1', 'xyz', ''))
put('NamePatternQRegExp', 'failed_word_beside_mark', pattern_and_names('a\\b', 'a\u0301', 'a', 'a b'))
put('NamePatternQRegExp', 'failed_word_is_mark', pattern_and_names('\\w', '\u0301', '-'))
put('NamePatternQRegExp', 'failed_lookahead_word_boundary', pattern_and_names('a(?=\\bb)', 'ab', 'a b'))
put('NamePatternQRegExp', 'failed_captures_preferred', pattern_and_names('(a|ab)b?c\\1', 'abca', 'abcab'))
# Given up by PCRE2's step limit where QRegExp answers at once.
put('NamePatternQRegExp', 'failed_small_pattern_gave_up', pattern_and_names('(.?){20}a{20}', 'a' * 20, 'a' * 19))
# Left unsettled by a search from every position, where QRegExp's shortest match length leaves it no position to try.
put('NamePatternQRegExp', 'failed_small_pattern_left_unsettled', b'\\1(.?){68}qa#{21}' + b'\xb9' * 17 + b'\\x\xa5')
# QRegExp takes it and crashes: refused.
put('NamePatternQRegExp', 'failed_reference_zero', pattern_and_names('(a)\\65536', 'aa'))
# QRegExp's answer is left to the heap: not compared.
put('NamePatternQRegExp', 'lookahead_escape_left_to_chance', pattern_and_names('a(?=\\cb)', 'a', 'abb', 'a b'))
put('NamePatternQRegExp', 'lookahead_escape_found',
    b'((a)|b)+\\\x0ba(?=\\b)b\xff\xff|\\c\x00a=\\bbc\x00)b\xff\xff|bc\\\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff(\\-')
# QRegExp asks for gigabytes for this refused pattern (a back reference numbered 44,529 gives it as many captures):
# its child fails, and the question goes unanswered.
put('NamePatternQRegExp', 'qregexp_out_of_memory',
    b'\\7777777++2]++\xce+3\x10x\xff(\xff\xff\xff\xff{98}aaaa|\xf3\xd8\xff\xd1\xc0){98}aaaaSt9type_info')

# --- path components ----------------------------------------------------------------------------------------------
put('PathComponent', 'photo', 'IMG_0001.JPG')
put('PathComponent', 'chinese', '原图 婚礼.jpg')
put('PathComponent', 'leading_out', '../../etc/passwd')
put('PathComponent', 'right_to_left', 'a\u202egpj.exe')
# Taken for one of Qt's resource paths, the photo was refused as outside the download root.
put('PathComponent', 'failed_colon', ':IMG_0001.jpg')
put('PathComponent', 'failed_colon_slash', ':/x.jpg')

# --- completion journal ----------------------------------------------------------------------------------------
def qstring(text):
    data = text.encode('utf-16-be')
    return struct.pack('>I', len(data)) + data


def qbytes(data):
    return struct.pack('>I', len(data)) + data


def variant(kind, payload):
    return struct.pack('>I', kind) + payload


def qmap(items):
    out = struct.pack('>I', len(items))
    for key, value in items:
        out += qstring(key) + value
    return variant(8, out)


digest = bytes(range(32))
download_record = qmap([('digest', variant(12, qbytes(digest)))])
upload_record = qmap([('confirmed', variant(1, b'\1')), ('digest', variant(12, qbytes(digest))),
                      ('objectKey', variant(10, qstring('retouched/AB12/AB12_0001.jpg'))),
                      ('transferred', variant(1, b'\1')), ('uploadId', variant(10, qstring('0f' * 16)))])
huge_list = qmap([('digest', variant(12, qbytes(digest))), ('x', variant(11, struct.pack('>I', 0x7fffffff)))])
deep = variant(12, qbytes(digest))
for _ in range(2000):
    deep = variant(9, struct.pack('>I', 1) + deep)
deep_list = qmap([('digest', variant(12, qbytes(digest))), ('x', deep)])
other_type = qmap([('digest', variant(12, qbytes(digest))), ('x', variant(17, qstring('file:///etc/passwd')))])
negative_string = qmap([('digest', variant(12, qbytes(digest))), ('x', variant(10, struct.pack('>I', 0x7ffffffe)))])

put('RecordValueReader', 'download', download_record)
put('RecordValueReader', 'upload', upload_record)
put('RecordValueReader', 'failed_huge_list', huge_list)
put('RecordValueReader', 'failed_deep_list', deep_list)
put('RecordValueReader', 'failed_other_type', other_type)
put('RecordValueReader', 'failed_huge_string', negative_string)


def escaped_value(data):
    out = ''
    quoted = False
    escape_hex = False
    named = {7: 'a', 8: 'b', 12: 'f', 10: 'n', 13: 'r', 9: 't', 11: 'v'}
    for c in data:
        if chr(c) in ';,=':
            quoted = True
        if escape_hex and chr(c) in string.hexdigits:
            out += '\\x%x' % c
            continue
        escape_hex = False
        if c == 0:
            out += '\\0'
            escape_hex = True
        elif c in named:
            out += '\\' + named[c]
        elif c in (34, 92):
            out += '\\' + chr(c)
        elif c <= 0x1f or c >= 0x7f:
            out += '\\x%x' % c
            escape_hex = True
        else:
            out += chr(c)
    if quoted or out.startswith(' ') or out.endswith(' '):
        out = '"' + out + '"'
    return out


def journal(sections):
    text = ''
    for name, entries in sections:
        if text:
            text += '\n'
        text += '[%s]\n' % name
        for key, record in entries:
            text += key + '=' + escaped_value(b'@Variant(' + record + b')') + '\n'
    return text.encode('latin-1')


key = 'a' * 64
put('JournalText', 'download_and_upload', journal([('download', [(key, download_record)]),
                                                    ('upload', [('b' * 64, upload_record)])]))
put('JournalText', 'record_in_wrong_group', journal([('upload', [(key, download_record)])]))
put('JournalText', 'failed_huge_list', journal([('download', [(key, huge_list)])]))
put('JournalText', 'failed_deep_list', journal([('download', [(key, deep_list)])]))
put('JournalText', 'failed_other_type', journal([('download', [(key, other_type)])]))

# --- settings file ---------------------------------------------------------------------------------------------
plist = '''<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
\t<key>.album.AB12.ID</key>
\t<string>7701</string>
\t<key>.album.AB12.saveseat</key>
\t<integer>2</integer>
\t<key>.album.codelist</key>
\t<array>
\t\t<string>AB12</string>
\t\t<string>CD34</string>
\t</array>
\t<key>.application.autoLogin</key>
\t<true/>
\t<key>.user.avatar</key>
\t<data>aGVsbG8=</data>
\t<key>.user.last</key>
\t<date>2026-05-01T08:00:00Z</date>
\t<key>.user.downloadpath</key>
\t<string>/home/u/下载</string>
</dict>
</plist>
'''
put('PlistFormat', 'settings', plist)
put('PlistFormat', 'empty', '')
# Arrays nested 100,000 deep overflowed the stack at every start.
put('PlistFormat', 'failed_deep_arrays',
    '<plist version="1.0"><dict><key>x</key>' + '<array>' * 50000 + '</array>' * 50000 + '</dict></plist>')
put('PlistFormat', 'failed_deep_dicts',
    '<plist version="1.0"><dict><key>x</key>' + '<dict><key>k</key>' * 20000 + '<true/>' + '</dict>' * 20000
    + '</dict></plist>')

# A key's carriage return was written raw and read back as a line feed: the key changed at every save.
put('PlistFormat', 'failed_key_with_carriage_return',
    '<plist version="1.0"><dict><key>.album.AB&#13;12.code</key><string>a&#13;b</string></dict></plist>')
# Read as UTF-7, texts of halves of surrogate pairs that the next save lost or changed; other code pages read an
# unknown byte as U+FFFD.
put('PlistFormat', 'failed_declared_utf7',
    '<?xml version="1.0" encoding="UTF-7"?><plist><dict><key>.album.+2D3-.code</key><string>+2D3-</string>'
    '</dict></plist>')
put('PlistFormat', 'declared_latin1',
    b'<?xml version="1.0" encoding="ISO-8859-1"?><plist><dict><key>.user.name</key><string>\xe9</string>'
    b'</dict></plist>')
put('PlistFormat', 'failed_utf16_half_surrogate',
    '\ufeff<plist><dict><key>.user.name</key><string>a'.encode('utf-16-le') + b'\x3d\xd8'
    + 'b</string></dict></plist>'.encode('utf-16-le'))
put('PlistFormat', 'utf16', '<?xml version="1.0" encoding="UTF-16"?><plist><dict><key>.user.name</key>'
                            '<string>婚礼</string></dict></plist>'.encode('utf-16'))
# Written back without the fraction, or as year 10000, which the next start could not read.
put('PlistFormat', 'failed_date_fraction',
    '<plist><dict><key>.user.last</key><date>2026-05-01T08:00:00.5Z</date></dict></plist>')
put('PlistFormat', 'failed_date_after_9999',
    '<plist><dict><key>.user.last</key><date>9999-12-31T23:59:59-01:00</date></dict></plist>')

# --- storage error bodies ----------------------------------------------------------------------------------------
put('ErrorBody', 'access_denied', '''<?xml version="1.0" encoding="UTF-8"?>
<Error>
  <Code>AccessDenied</Code>
  <Message>The bucket you access does not belong to you.</Message>
  <RequestId>5C3D9175B6FC201293AD****</RequestId>
  <HostId>photos.oss-cn-hangzhou.aliyuncs.com</HostId>
</Error>
''')
put('ErrorBody', 'expired_token', '<Error><Code>SecurityTokenExpired</Code><Message>expired</Message></Error>')
put('ErrorBody', 'not_xml', 'Bad Gateway')
