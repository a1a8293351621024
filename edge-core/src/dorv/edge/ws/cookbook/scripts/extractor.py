import sys
if sys.version_info<(3,10):sys.exit(78)
import os,re,stat,struct,zipfile,zlib,json
def F(m):raise SystemExit(m)
os.umask(63)
J,E=sys.argv[1:3]
os.mkdir(J+'/package',448)
A=open(J+'/archive.zip','rb')
Z=zipfile.ZipFile(A);L=Z.infolist()
if len(L)>5000 or sum(i.file_size for i in L)>1<<26:F('archive_too_large')
W=re.compile('CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9]')
S=set()
def N(i):
 n=i.orig_filename;return n[:-1] if n[-1:]=='/' else n
for i in L:
 n=N(i);t=n.split('/');k=i.external_attr>>16&0o170000;r=repr(i.orig_filename)
 if not n or set(n)&set('\\:\0'):F('character '+r)
 if n[0]=='/':F('absolute '+r)
 for p in t:
  if p in('','.','..')or p[-1]in'. 'or W.fullmatch(p.split('.')[0].upper()):F('part '+r)
 if t[0]!=E:F('top '+r)
 c=n.casefold()
 if c in S:F('duplicate '+r)
 S.add(c)
 if k not in(0,stat.S_IFREG,stat.S_IFDIR):F('kind '+r)
 if i.file_size>1<<23:F('size '+r)
 if i.flag_bits&1:F('encrypted '+r)
 if i.compress_type not in(0,8,12,14):F('method '+r)
O=os.O_NOFOLLOW|os.O_CLOEXEC
D={'':os.open(J+'/package',os.O_RDONLY|os.O_DIRECTORY|O)}
def G(t):
 k='/'.join(t)
 if k not in D:
  f=G(t[:-1])
  try:os.mkdir(t[-1],448,dir_fd=f)
  except FileExistsError:pass
  D[k]=os.open(t[-1],os.O_RDONLY|os.O_DIRECTORY|O,dir_fd=f)
 return D[k]
for i in L:
 t=N(i).split('/');r=repr(i.orig_filename)
 if len(D)>500:[os.close(D.pop(x))for x in list(D)[1:]]
 if i.orig_filename[-1]=='/':G(t);continue
 f=os.open(t[-1],os.O_WRONLY|os.O_CREAT|os.O_EXCL|O,448 if i.external_attr>>16&73 else 384,dir_fd=G(t[:-1]))
 if i.compress_type>8:
  w=0
  try:
   with Z.open(i)as x:
    while b:=x.read(1<<20):
     w+=len(b);v=memoryview(b)
     while v:v=v[os.write(f,v):]
  except Exception:F('content '+r)
  if w!=i.file_size:F('content '+r)
  os.close(f);continue
 A.seek(i.header_offset);h=A.read(30)
 if len(h)<30 or h[:4]!=b'PK\3\4':F('header '+r)
 A.seek(sum(struct.unpack('<2H',h[26:])),1)
 m=i.compress_type;s=i.file_size;q=i.compress_size;w=c=0;d=zlib.decompressobj(-15)
 while q:
  b=A.read(min(q,1<<20));q-=len(b)
  if not b:F('truncated '+r)
  if m:b=d.decompress(b,s-w+1)
  w+=len(b)
  if w>s:F('longer '+r)
  c=zlib.crc32(b,c);v=memoryview(b)
  while v:v=v[os.write(f,v):]
 if w<s or c!=i.CRC or m and(not d.eof or d.unused_data):F('content '+r)
 os.close(f)
try:
 k=D[E];j=json.loads(open(os.open('native-install.json',os.O_RDONLY|O,dir_fd=k),'rb').read().decode())
 c=j['cookbook'];p=j['protocol']
 if type(p)!=int or p!=1 or c['name']+'-'+c['version']!=E or not stat.S_ISREG(os.stat('scripts/install.py',dir_fd=k,follow_symlinks=False).st_mode):F(0)
except BaseException:F('invalid_descriptor')
