<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- The window in English: the texts the layouts were designed with. A
     further language is one more file like this, named lumastamp_<code>.ts. -->
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>lumastamp::window::MainWindow</name>
    <message>
        <source>源图片</source>
        <translation>Source</translation>
    </message>
    <message>
        <source>版权</source>
        <translation>Copyright</translation>
    </message>
    <message>
        <source>编辑版权信息</source>
        <translation>Edit the copyright information</translation>
    </message>
    <message>
        <source>添加版权</source>
        <translation>Add Copyright</translation>
    </message>
    <message>
        <source>常规参数</source>
        <translation>General</translation>
    </message>
    <message>
        <source>给图像加框</source>
        <translation>Add a frame to the picture</translation>
    </message>
    <message>
        <source>版权信息加在图像下方空白处</source>
        <translation>Place copyright in the margin</translation>
    </message>
    <message>
        <source>目标参数</source>
        <translation>Objects</translation>
    </message>
    <message>
        <source>选择</source>
        <translation>View</translation>
    </message>
    <message>
        <source>放大</source>
        <translation>Zoom</translation>
    </message>
    <message>
        <source>自动匹配</source>
        <translation>Auto Fit</translation>
    </message>
    <message>
        <source>文本</source>
        <translation>Text</translation>
    </message>
    <message>
        <source>文本颜色</source>
        <translation>Text colour</translation>
    </message>
    <message>
        <source>使用对象</source>
        <translation>Use Objects</translation>
    </message>
    <message>
        <source>添加软阴影</source>
        <translation>Add Soft Shadow</translation>
    </message>
    <message>
        <source>平滑文本</source>
        <translation>Antialias Text</translation>
    </message>
    <message>
        <source>添加边框后,图像的高度和宽度增加200像素</source>
        <translation>After adding the frame the picture's height and width grow by 200 pixels</translation>
    </message>
    <message>
        <source>合并</source>
        <translation>Merge</translation>
    </message>
    <message>
        <source>另存为</source>
        <translation>Save As</translation>
    </message>
    <message>
        <source>另存前,请确认进行了合并,否则不会保存标记内容.</source>
        <translation>Merge before saving, otherwise the marking is not saved.</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>主页</source>
        <translation>Home Page</translation>
    </message>
    <message>
        <source>注意:(1)添加版权信息后,可以使用鼠标拖放来改变位置。</source>
        <translation>Note: (1) After adding the copyright you can drag it with the mouse to move it.</translation>
    </message>
    <message>
        <source>(2)还可以使用鼠标来改变框架和字体大小。</source>
        <translation>(2) You can also change the box and the font size with the mouse.</translation>
    </message>
    <message>
        <source>当前图片有未保存的更改。是否先保存？</source>
        <translation>The picture has unsaved changes. Save them first?</translation>
    </message>
    <message>
        <source>保存</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>不保存</source>
        <translation>Discard</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>%1 没有回应，仍在等待…</source>
        <translation>%1 does not answer; still waiting…</translation>
    </message>
</context>
<context>
    <name>lumastamp::window::AboutBox</name>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>主页:</source>
        <translation>HomePage:</translation>
    </message>
    <message>
        <source>邮箱:</source>
        <translation>EMail:</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>为您的图片添加版权和边框的工具</source>
        <translation>Add text and frames to a photo</translation>
    </message>
</context>
</TS>
